#include "cleanup/CleanupRules.h"

#include <limits>

namespace dlm::cleanup {

namespace {

// The next part between runs of "|"; empty when none is left.
std::string_view NextPart(std::string_view& rest)
{
    const auto start = rest.find_first_not_of('|');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const auto end = rest.find('|');
    const std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return part;
}

pid_t LeadingNumber(std::string_view text)
{
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
        // Anything this large is no process id; the caller then deletes nothing.
        if (value > std::numeric_limits<pid_t>::max())
            return 0;
    }
    return static_cast<pid_t>(value);
}

} // namespace

CleanupArgument ParseCleanupArgument(std::string_view text)
{
    CleanupArgument argument;
    argument.programPath = std::string(NextPart(text));
    argument.processId = LeadingNumber(NextPart(text));
    return argument;
}

bool IsExecutableOf(const FileIdentity& file, const FileIdentity& executable)
{
    return file.found && file.regular && executable.found
        && file.device == executable.device && file.inode == executable.inode;
}

} // namespace dlm::cleanup
