#include "app/PlatformChatter.h"

#include <QMessageLogContext>

#include <cstring>

namespace dlm::app {

namespace {

QtMessageHandler g_previous = nullptr;

void Filter(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (IsPlatformChatter(type, context.category, message))
        return;
    if (g_previous)
        g_previous(type, context, message);
}

} // namespace

bool IsPlatformChatter(QtMsgType type, const char* category, const QString& message)
{
    // Errors are never chatter, whoever reports them.
    if (type == QtCriticalMsg || type == QtFatalMsg)
        return false;
    // Only what a plugin says of its own abilities: other warnings of the
    // platform layer (a display that cannot be reached, a missing plugin)
    // stay visible.
    const bool defaultOrPlatform = !category || std::strcmp(category, "default") == 0
        || std::strncmp(category, "qt.qpa", 6) == 0;
    return defaultOrPlatform && message.startsWith(QLatin1String("This plugin does not support"));
}

void DropPlatformChatter()
{
    const QtMessageHandler previous = qInstallMessageHandler(Filter);
    // Installed twice, the filter must not call itself.
    if (previous != Filter)
        g_previous = previous;
}

} // namespace dlm::app
