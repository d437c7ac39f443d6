#include "core/OrderIdentity.h"

#include "BuildSettings.h"
#include "platform/MachineId.h"
#include "platform/PackagedStart.h"

namespace dlm::core {
namespace {

constexpr int ResourceLength = MetaInformationMarkerLength + MetaInformationTokenSpace;

} // namespace

// The token space lives in read-only data as UTF-16LE, so that the order
// system can patch the program file in place. It is defined in assembly so
// that its initial text appears nowhere else in the file (debug information
// would otherwise repeat a constant's value) and the optimiser cannot assume it.
asm(R"(
    .section .rodata.dlm_meta_information, "a"
    .balign 2
    .type dlm_meta_information, @object
    .size dlm_meta_information, 4134
dlm_meta_information:
    .short 'I', 'D', 'S', '_', 'M', 'E', 'T', 'A', 'I', 'N', 'F', 'O', 'R', 'M', 'A', 'T', 'I', 'O', 'N'
    .fill 2048, 2, 0x20
    .previous
)");
extern "C" const char16_t dlm_meta_information[];

namespace {
static_assert(ResourceLength * 2 == 4134);
} // namespace

QString MetaInformationResourceText()
{
    // Started from the file a customer receives: its token space is the one
    // the order system stamped; the program's own is blank.
    if (const auto& packaged = platform::CurrentPackagedStart())
        return QString::fromLatin1(MetaInformationMarker) + packaged->orderSpace;
    return QString::fromUtf16(dlm_meta_information, ResourceLength);
}

QString TokenFromResourceText(const QString& resourceText)
{
    QString token = resourceText.mid(MetaInformationMarkerLength);
    qsizetype end = token.size();
    while (end > 0 && token.at(end - 1) == u' ')
        --end;
    token.truncate(end);
    return token;
}

bool LoadMetaInformation(QString& token, const QString& builtinToken)
{
    token = builtinToken.isEmpty() ? TokenFromResourceText(MetaInformationResourceText()) : builtinToken;
    return true;
}

bool LoadMetaInformation(QString& token)
{
    return LoadMetaInformation(token, QString::fromLatin1(settings::BuiltinOrderToken));
}

bool ReadMachineGuid(QString& machineId)
{
    const auto id = platform::ReadMachineId();
    if (!id)
        return false;
    machineId = *id;
    return true;
}

} // namespace dlm::core
