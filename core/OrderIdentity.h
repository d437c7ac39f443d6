// The order token the program file carries, and the machine's identity.
#pragma once

#include <QString>

namespace dlm::core {

// The reserved space in the program file: this marker, then the token
// padded with spaces. The order system overwrites it in place.
inline constexpr char MetaInformationMarker[] = "IDS_METAINFORMATION";
inline constexpr int MetaInformationMarkerLength = 19;
inline constexpr int MetaInformationTokenSpace = 2048;

// The token as the resource text yields it: the marker's 19 characters
// removed, trailing spaces removed, leading spaces kept.
QString TokenFromResourceText(const QString& resourceText);
// The resource text compiled into this program (2067 characters), or the
// one of the packaged file the program was started from.
QString MetaInformationResourceText();

// Always true; the built-in token setting, when not empty, wins over the resource.
bool LoadMetaInformation(QString& token);
bool LoadMetaInformation(QString& token, const QString& builtinToken);

// True when the machine id was read; the output is untouched otherwise.
bool ReadMachineGuid(QString& machineId);

} // namespace dlm::core
