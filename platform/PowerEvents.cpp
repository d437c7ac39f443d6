/*
 * Subscribes to logind's PrepareForSleep on the system bus, whose argument is true before a
 * suspend and false after the resume. The slot turns that into Suspending or Resumed.
 */
#include "platform/PowerEvents.h"

#include <QDBusConnection>

namespace dlm::platform {

CPowerEvents::CPowerEvents(QObject* parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    // Holds false when the subscription fails.
    m_watching = bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                             QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                             this, SLOT(OnPrepareForSleep(bool)));
}

void CPowerEvents::OnPrepareForSleep(bool sleeping)
{
    if (sleeping)
        emit Suspending();
    else
        emit Resumed();
}

} // namespace dlm::platform
