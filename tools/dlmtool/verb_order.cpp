// stamp-order and read-order: the order system's side of the token space in the program file.
#include "tools/dlmtool/Verb.h"

#include "core/OrderIdentity.h"
#include "core/Utf16Le.h"

#include <QFile>
#include <QFileDevice>
#include <QSaveFile>

namespace dlm::tool {
namespace {

// Offset of the only marker in the file, or -1 with a message in `error`.
qsizetype findMarker(const QByteArray& program, QString& error)
{
    const QByteArray marker = core::ToUtf16Le(QString::fromLatin1(core::MetaInformationMarker));
    const qsizetype first = program.indexOf(marker);
    if (first < 0) {
        error = QStringLiteral("no order token space in the file");
        return -1;
    }
    if (program.indexOf(marker, first + 1) >= 0) {
        error = QStringLiteral("more than one order token space in the file");
        return -1;
    }
    const qsizetype tokenBytes = 2 * core::MetaInformationTokenSpace;
    if (first + marker.size() + tokenBytes > program.size()) {
        error = QStringLiteral("the order token space is cut short");
        return -1;
    }
    return first;
}

bool readFile(const QString& path, QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bytes = file.readAll();
    return true;
}

int stampOrder(const QStringList& arguments)
{
    if (arguments.size() != 4 || arguments.at(0) != QLatin1String("--token"))
        return fail(QStringLiteral("usage: stamp-order --token TOKEN IN OUT"));
    const QString token = arguments.at(1);
    if (token.size() > core::MetaInformationTokenSpace)
        return fail(QStringLiteral("the token is longer than %1 characters").arg(core::MetaInformationTokenSpace));
    QByteArray program;
    if (!readFile(arguments.at(2), program))
        return fail(QStringLiteral("cannot read %1").arg(arguments.at(2)));
    QString error;
    const qsizetype marker = findMarker(program, error);
    if (marker < 0)
        return fail(error);

    const QString space = token.leftJustified(core::MetaInformationTokenSpace, u' ');
    const QByteArray stamped = core::ToUtf16Le(space);
    program.replace(marker + 2 * core::MetaInformationMarkerLength, stamped.size(), stamped);

    // Written beside the target and renamed over it only when complete, so a
    // failed write never leaves a partial program, nor loses the input when
    // OUT names the same file.
    const QFileDevice::Permissions permissions = QFile(arguments.at(2)).permissions();
    QSaveFile output(arguments.at(3));
    if (!output.open(QIODevice::WriteOnly) || output.write(program) != program.size() || !output.commit())
        return fail(QStringLiteral("cannot write %1").arg(arguments.at(3)));
    QFile(arguments.at(3)).setPermissions(permissions);
    return 0;
}

int readOrder(const QStringList& arguments)
{
    if (arguments.size() != 1)
        return fail(QStringLiteral("usage: read-order FILE"));
    QByteArray program;
    if (!readFile(arguments.first(), program))
        return fail(QStringLiteral("cannot read %1").arg(arguments.first()));
    QString error;
    const qsizetype marker = findMarker(program, error);
    if (marker < 0)
        return fail(error);
    const qsizetype length = 2 * (core::MetaInformationMarkerLength + core::MetaInformationTokenSpace);
    out() << core::TokenFromResourceText(core::FromUtf16Le(program.mid(marker, length))) << '\n';
    return 0;
}

// What this very program reads from its own token space, so that a stamped
// copy of dlmtool shows that stamping reaches the running code.
int ownOrder(const QStringList& arguments)
{
    if (!arguments.isEmpty())
        return fail(QStringLiteral("usage: own-order"));
    out() << core::TokenFromResourceText(core::MetaInformationResourceText()) << '\n';
    return 0;
}

} // namespace

DLMTOOL_VERB("own-order", "", ownOrder);
DLMTOOL_VERB("stamp-order", "--token TOKEN IN OUT", stampOrder);
DLMTOOL_VERB("read-order", "FILE", readOrder);

} // namespace dlm::tool
