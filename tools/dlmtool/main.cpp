// dlmtool: the command-line companion of the download manager.
#include "tools/dlmtool/Verb.h"

#include "platform/ProcessSetup.h"

#include <QCoreApplication>

#include <cstdio>

namespace dlm::tool {

// A function-local static is built on first call, so DLMTOOL_VERB registrations running as static
// initializers in other files always find the list ready, whatever the initialization order.
std::vector<Verb>& Verbs()
{
    static std::vector<Verb> verbs;
    return verbs;
}

QTextStream& out()
{
    // One buffered stream serves the whole process, which is why main flushes it after a verb
    // returns.
    static QTextStream stream(stdout);
    return stream;
}

QTextStream& err()
{
    static QTextStream stream(stderr);
    return stream;
}

int fail(const QString& message)
{
    // Qt::endl flushes, so the message appears even if the process exits at once.
    err() << "dlmtool: " << message << Qt::endl;
    return 1;
}

} // namespace dlm::tool

namespace {

int usage()
{
    auto& stream = dlm::tool::err();
    stream << "usage: dlmtool VERB [ARGUMENTS]\n";
    for (const auto& verb : dlm::tool::Verbs())
        stream << "  dlmtool " << verb.name << ' ' << verb.usage << '\n';
    stream.flush();
    // Exit code 2 marks a usage error, apart from fail's 1.
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    dlm::platform::PrepareProcess();
    QCoreApplication application(argc, argv);
    // mid(1) drops the program name; takeFirst below leaves only the verb's own arguments.
    QStringList arguments = application.arguments().mid(1);
    if (arguments.isEmpty())
        return usage();
    const QString name = arguments.takeFirst();
    for (const auto& verb : dlm::tool::Verbs()) {
        // The first registered verb with the name wins, so any later duplicate never runs.
        if (name == QLatin1String(verb.name)) {
            const int code = verb.run(arguments);
            dlm::tool::out().flush();
            dlm::tool::err().flush();
            return code;
        }
    }
    // An unknown verb gets the usage text and exit code 2.
    return usage();
}
