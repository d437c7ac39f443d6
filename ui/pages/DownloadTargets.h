// Where the files of the download list go on disk, decided from what the
// server sends: names and subfolders that would leave the target directory,
// or that the engine uses for its own files, are refused.
#pragma once

#include <QString>
#include <QStringList>

namespace dlm::protocol {
class CDownloadFile;
}

namespace dlm::ui {

// A server file name that is a plain name inside the target directory: not
// empty, no separator, no control character, not "." or "..", not a resume
// record ("meta*.dat") or a temporary file of the engine ("dwl*.tmp").
bool IsSafeLocalName(const QString& name);

// The folder an archive unpacks into: the target, or the target and the
// sanitised subfolder. Empty when that would not lie inside the target.
QString ExtractionFolder(const QString& targetPath, const QString& subFolder);

// True when the file's server texts can go into its instructions text and
// onto the disk: a safe name, digests and offset patterns without control
// characters, an extraction folder inside the target.
bool IsAcceptableFile(const protocol::CDownloadFile& file, const QString& targetPath);

// The program to start for a run file: the file itself when it is an
// executable regular file; for an archive, in its extraction folder the
// first executable regular file named "setup" (any extension), else the
// first executable regular file. Empty when there is none.
QString InstallerProgram(const protocol::CDownloadFile& file, const QString& targetPath);

// Parameters split as a shell would split them (quotes, escapes), never
// interpreted by one.
QStringList SplitRunParameters(const QString& parameters);

} // namespace dlm::ui
