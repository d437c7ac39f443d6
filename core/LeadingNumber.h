// Numbers in texts from outside (server documents, the instructions text)
// are read the way the C runtime reads them: by their leading digits.
#pragma once

#include <QString>

#include <cstdint>

namespace dlm::core {

// Leading white space, optional sign, decimal digits up to the first other
// character; no digits give 0. 32-bit values saturate instead of wrapping.
std::int64_t ParseLeadingInt64(const QString& text);
std::int32_t ParseLeadingInt32(const QString& text);

} // namespace dlm::core
