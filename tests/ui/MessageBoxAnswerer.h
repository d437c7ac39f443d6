// Answers the program's message boxes the way a person would: it watches for
// the active modal box on a short timer (so it works inside any nested loop),
// records the box's key (its object name) and icon, and presses the button
// chosen for that key.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QHash>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace dlm::test {

class MessageBoxAnswerer : public QObject {
public:
    struct Seen {
        QString key;
        QMessageBox::Icon icon;
        QString text;
    };

    explicit MessageBoxAnswerer(QMessageBox::StandardButton defaultAnswer = QMessageBox::Ok)
        : m_default(defaultAnswer)
    {
        connect(&m_timer, &QTimer::timeout, this, &MessageBoxAnswerer::Poll);
        m_timer.start(20);
    }

    // The answer for the box of `key` (else the default answer).
    void answer(const QString& key, QMessageBox::StandardButton button) { m_answers[key] = button; }
    // Keeps boxes open until released (to look at the program while one is open).
    void hold(bool holding) { m_holding = holding; }
    // Called once per box, before it is answered, while it is open.
    void onOpen(std::function<void(QMessageBox&)> callback) { m_onOpen = std::move(callback); }

    const QList<Seen>& seen() const { return m_seen; }
    QStringList keys() const
    {
        QStringList k;
        for (const Seen& s : m_seen)
            k << s.key;
        return k;
    }
    bool isOpen() const { return m_open != nullptr; }

private:
    void Poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        if (box != m_open) {
            m_open = box;
            m_seen.push_back({box->objectName(), box->icon(), box->text()});
            if (m_onOpen)
                m_onOpen(*box);
        }
        if (m_holding)
            return;
        const auto answer = m_answers.value(box->objectName(), m_default);
        QAbstractButton* button = box->button(answer);
        if (!button && !box->buttons().isEmpty())
            button = box->buttons().first();
        if (button)
            button->click();
        m_open = nullptr;
    }

    QTimer m_timer;
    QMessageBox::StandardButton m_default;
    QHash<QString, QMessageBox::StandardButton> m_answers;
    QList<Seen> m_seen;
    QPointer<QMessageBox> m_open;
    bool m_holding = false;
    std::function<void(QMessageBox&)> m_onOpen;
};

} // namespace dlm::test
