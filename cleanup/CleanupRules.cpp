/*
 * Turns the helper's raw arguments into a CleanupArguments and decides from plain identity values
 * whether a file or link may go. Files are compared by device and inode, links by their stored
 * text.
 */
#include "cleanup/CleanupRules.h"

#include <limits>
#include <string_view>

namespace dlm::cleanup {

namespace {

// Digit by digit: any other character, as in "12a" or "-5", gives 0, and the bound check after
// each digit keeps the long long from overflowing.
pid_t ProcessId(std::string_view text)
{
    if (text.empty())
        return 0;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
        // Anything this large is no process id; the caller then deletes nothing.
        if (value > std::numeric_limits<pid_t>::max())
            return 0;
    }
    return static_cast<pid_t>(value);
}

} // namespace

CleanupArguments ParseCleanupArguments(std::span<const char* const> arguments)
{
    CleanupArguments parsed;
    // Fewer than two or more than four arguments leave every field empty and processId 0.
    if (arguments.size() < 2 || arguments.size() > 4)
        return parsed;
    parsed.programPath = arguments[0];
    parsed.processId = ProcessId(arguments[1]);
    if (arguments.size() >= 3)
        parsed.linkPath = arguments[2];
    if (arguments.size() == 4)
        parsed.unpackedFolder = arguments[3];
    return parsed;
}

bool IsExecutableOf(const FileIdentity& file, const FileIdentity& executable)
{
    // Only the path's own entry must be a regular file; equal device and inode mean the same file
    // even under another name.
    return file.found && file.regular && executable.found
        && file.device == executable.device && file.inode == executable.inode;
}

bool IsLinkToExecutable(const LinkState& link, const FileIdentity& executable)
{
    return link.isLink && !link.text.empty() && IsExecutableOf(link.target, executable);
}

bool IsSameLink(const LinkState& checked, const LinkState& now)
{
    // Only the text is compared, so a link recreated with the same text counts as unchanged.
    return checked.isLink && now.isLink && checked.text == now.text;
}

} // namespace dlm::cleanup
