/*
 * Copies the launcher's hand-over from the environment into a process-wide optional and marks the
 * two inherited descriptors close-on-exec. It then removes all four variables so that started
 * programs see none of them. CurrentPackagedStart reads what TakePackagedStart stored and stays
 * empty until it has run.
 */
#include "platform/PackagedStart.h"

#include <QByteArray>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace dlm::platform {
namespace {

std::optional<PackagedStart>& Current()
{
    static std::optional<PackagedStart> start;
    return start;
}

// The descriptor stays open (the launcher's hold on the unpacked folder, its
// own file for the self-removal's check) but goes to no child.
void KeepFromChildren(const char* variable)
{
    const char* text = std::getenv(variable);
    if (!text)
        return;
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    // Only a whole decimal number above stderr's descriptor and below 65536 is accepted, so the
    // standard streams and text such as "5x" are left alone.
    if (*text && *end == '\0' && fd > STDERR_FILENO && fd < 65536) {
        const int flags = fcntl(int(fd), F_GETFD);
        if (flags >= 0)
            fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

QString ExecutableFolder()
{
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminator, so the length is passed on explicitly. A result that fills the
    // buffer may be cut off, so the folder counts as unknown.
    if (length <= 0 || length == ssize_t(sizeof buffer))
        return {};
    return QFileInfo(QString::fromLocal8Bit(buffer, length)).absolutePath() + QLatin1Char('/');
}

} // namespace

void TakePackagedStart()
{
    const char* file = std::getenv("DLM_PACKAGE_FILE");
    const char* order = std::getenv("DLM_PACKAGE_ORDER");
    // The start needs an absolute file path and an order variable, which may be empty. Without
    // them the start stays plain, but the descriptors are still handled.
    if (file && *file == '/' && order) {
        Current() = PackagedStart{QString::fromLocal8Bit(file), QString::fromUtf8(order), ExecutableFolder()};
    }
    KeepFromChildren("DLM_PACKAGE_FD");
    KeepFromChildren("DLM_PACKAGE_HOLD_FD");
    for (const char* variable : {"DLM_PACKAGE_FILE", "DLM_PACKAGE_ORDER", "DLM_PACKAGE_FD", "DLM_PACKAGE_HOLD_FD"})
        unsetenv(variable);
}

const std::optional<PackagedStart>& CurrentPackagedStart()
{
    return Current();
}

} // namespace dlm::platform
