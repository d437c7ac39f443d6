// Which verified file is the installer, and how the system would start it.
#pragma once

#include <QString>
#include <QStringList>

namespace dlm::protocol {
class CDownloadFile;
}

namespace dlm::run {

// The program to start for a run file, chosen only among files this run
// verified: the file itself when it is a regular file; for an archive,
// among the files its extraction wrote (`extracted`) that lie directly in
// its extraction folder and can start an installation (a program, a shell
// script, or a file named "setup"), the one named "setup" (any extension),
// else the first by name. Empty when there is none.
QString InstallerProgram(const protocol::CDownloadFile& file, const QString& targetPath,
                         const QStringList& extracted);

// Parameters split as a shell would split them (quotes, escapes), never
// interpreted by one.
QStringList SplitRunParameters(const QString& parameters);

// How an installer starts: as the system would open the file. Downloaded
// files carry no run bit and archives made elsewhere no Unix modes, so the
// run bit alone would leave most installers unstarted.
struct SInstallerStart {
    enum class Kind {
        Execute,   // a program with its run bit: `program` with `arguments`
        Shell,     // a shell script without it: /bin/sh runs it
        Open,      // anything else: the desktop's opener (no arguments)
    };
    Kind kind = Kind::Open;
    QString program;
    QStringList arguments;
    QString path;   // the installer file itself
};

SInstallerStart HowToStart(const QString& installer, const QString& runParameters);

} // namespace dlm::run
