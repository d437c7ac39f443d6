// The program's command line. Nothing is configured by the user except what
// is listed here; an option the program does not know is an error.
#pragma once

#include <QString>
#include <QStringList>

namespace dlm::app {

struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    QString serverUrl;     // "--server URL", ending in '/'; empty: the built-in address
    QString error;         // for Action::Error
    // "--unattended --target DIR [--run-installer] [--overwrite]": a run without a person.
    bool unattended = false;
    QString target;        // absolute
    bool runInstaller = false;
    bool overwrite = false;   // files already in the target that no run wrote may be replaced
};

// `arguments` without the program name.
CommandLine ParseCommandLine(const QStringList& arguments);
QString UsageText();

} // namespace dlm::app
