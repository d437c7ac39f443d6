/*
 * Turns the program's arguments into one CommandLine value and supplies the usage text printed
 * with it. ParseCommandLine reads the arguments left to right and stops at the first help, version
 * or faulty argument. A --server value goes through ServerAddress before it is kept, so an address
 * that is kept has already passed the same rule the program later applies to its built-in address.
 * Once every argument is read, the unattended options are checked against one another.
 */
#include "app/CommandLine.h"

#include "protocol/ServerAddress.h"

#include <QDir>
#include <QUrl>

namespace dlm::app {

namespace {

// An http or https address with a host; the path gets its final '/'.
QString ServerAddress(const QString& text, QString& error)
{
    // StrictMode makes QUrl refuse text it would otherwise repair, so a malformed address leaves
    // the URL invalid instead of quietly becoming a different one.
    QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty()
        || url.hasQuery() || url.hasFragment()) {
        // The caller tells failure by the empty return; the message goes back through `error`.
        error = QStringLiteral("--server needs an http or https address, got \"%1\"").arg(text);
        return {};
    }
    QString address = url.toString();
    if (!address.endsWith(QLatin1Char('/')))
        address += QLatin1Char('/');
    // Refused here, before anything is resolved or connected.
    error = protocol::ServerAddressProblem(address);
    // An empty `error` from ServerAddressProblem means the address passed; otherwise the empty
    // string goes back and `error` holds that problem.
    return error.isEmpty() ? address : QString();
}

} // namespace

// Its exit codes list what an unattended run reports; a usage error itself ends with 2 in
// CKZWApp::Main.
QString UsageText()
{
    return QStringLiteral(
        "Usage: downloadmanager [--server URL] [--unattended --target DIR [--run-installer] [--overwrite]]\n"
        "       downloadmanager --help | --version\n"
        "Downloads the product of the order this program was made for.\n"
        "\n"
        "  --server URL   use this transaction server address for this run\n"
        "  --unattended   run without a person: answer every question with its\n"
        "                 default, print one progress line per second and exit\n"
        "                 with 0 (completed), 3 (server error or unusable list),\n"
        "                 4 (a file failed), 5 (the installer could not start),\n"
        "                 6 (another instance runs this order), 7 (the target\n"
        "                 cannot be used), 8 (the target holds files this\n"
        "                 program did not write; see --overwrite) or 130\n"
        "                 (interrupted); needs --target\n"
        "  --target DIR   installation directory of an unattended run\n"
        "  --run-installer  start the installation program after an unattended run\n"
        "  --overwrite    let an unattended run replace files in the target that\n"
        "                 it did not write (an earlier installation)\n"
        "  --help         show this text and exit\n"
        "  --version      show the program version and exit\n");
}

// Help and version win only if reached before a faulty argument: "--help --bogus" shows help,
// while "--bogus --help" is an error.
CommandLine ParseCommandLine(const QStringList& arguments)
{
    CommandLine line;
    // `i` is advanced inside the loop when an option takes the next argument as its value, so that
    // value is never read as an option.
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            line.action = CommandLine::Action::Help;
            return line;
        }
        if (argument == QLatin1String("--version")) {
            line.action = CommandLine::Action::Version;
            return line;
        }
        // Both "--server URL" and "--server=URL" are accepted. A repeated --server replaces the
        // earlier value.
        if (argument == QLatin1String("--server") || argument.startsWith(QLatin1String("--server="))) {
            QString value;
            if (argument.contains(QLatin1Char('=')))
                value = argument.section(QLatin1Char('='), 1);
            else if (i + 1 < arguments.size())
                value = arguments[++i];
            else {
                line.action = CommandLine::Action::Error;
                line.error = QStringLiteral("--server needs an address");
                return line;
            }
            // ServerAddress fills line.error itself when it refuses the value.
            line.serverUrl = ServerAddress(value, line.error);
            if (line.serverUrl.isEmpty()) {
                line.action = CommandLine::Action::Error;
                return line;
            }
            continue;
        }
        if (argument == QLatin1String("--unattended")) {
            line.unattended = true;
            continue;
        }
        if (argument == QLatin1String("--run-installer")) {
            line.runInstaller = true;
            continue;
        }
        if (argument == QLatin1String("--overwrite")) {
            line.overwrite = true;
            continue;
        }
        // A missing value leaves `value` empty, and the blank check below turns that into an error
        // as well.
        if (argument == QLatin1String("--target") || argument.startsWith(QLatin1String("--target="))) {
            QString value;
            if (argument.contains(QLatin1Char('=')))
                value = argument.section(QLatin1Char('='), 1);
            else if (i + 1 < arguments.size())
                value = arguments[++i];
            // Blanks alone name no folder a person meant: a folder named " "
            // would be made beside wherever the program was started.
            if (value.trimmed().isEmpty()) {
                line.action = CommandLine::Action::Error;
                line.error = QStringLiteral("--target needs a directory");
                return line;
            }
            // A relative folder is taken from the current directory and normalised. From /home/u,
            // "out/../dl" becomes "/home/u/dl/", always with a final slash.
            line.target = QDir::cleanPath(QDir::current().absoluteFilePath(value)) + QLatin1Char('/');
            continue;
        }
        // Anything not matched above ends parsing, whether it looks like an option or not.
        line.action = CommandLine::Action::Error;
        line.error = argument.startsWith(QLatin1Char('-')) ? QStringLiteral("unknown option \"%1\"").arg(argument)
                                                           : QStringLiteral("unexpected argument \"%1\"").arg(argument);
        return line;
    }
    // A person at the window answers the question about files already there.
    if (line.unattended != !line.target.isEmpty() || ((line.runInstaller || line.overwrite) && !line.unattended)) {
        // An error results if only one of --unattended and --target is given, or if
        // --run-installer or --overwrite appears without --unattended. For example, "--target /x"
        // alone is an error, and so is "--overwrite" alone.
        line.action = CommandLine::Action::Error;
        line.error = QStringLiteral("--unattended and --target go together; --run-installer and --overwrite need both");
    }
    return line;
}

} // namespace dlm::app
