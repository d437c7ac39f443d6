// Qt's platform plugins say what they cannot do ("This plugin does not
// support propagateSizeHints()"). Without a screen that means nothing, and
// the output of an unattended run is read by scripts: there, such lines are
// dropped. Every other message goes on to the handler that was there before.
#pragma once

#include <QString>
#include <QtGlobal>

namespace dlm::app {

// True for a message of a platform plugin about what it does not support.
bool IsPlatformChatter(QtMsgType type, const char* category, const QString& message);

// Installs the filter for the rest of the process.
void DropPlatformChatter();

} // namespace dlm::app
