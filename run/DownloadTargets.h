// Where the files of the download list go on disk, decided from what the
// server sends and what the disk already holds: names and subfolders that
// would leave the target directory, or that the engine uses for its own
// files, are refused, and so are folders that another user could have put
// in place first.
#pragma once

#include <QString>
#include <QStringList>

namespace dlm::protocol {
class CDownloadFile;
class CDownloadInstructions;
}

namespace dlm::run {

// A server file name that is a plain name inside the target directory: not
// empty, no separator, no control character, not "." or "..", not a resume
// record ("meta*.dat"), its side table ("meta*.seg") or a temporary file of
// the engine ("dwl*.tmp").
bool IsSafeLocalName(const QString& name);

// The folder an archive unpacks into: the target, or the target and the
// sanitised subfolder. Empty when that would not lie inside the target.
QString ExtractionFolder(const QString& targetPath, const QString& subFolder);

// True when the file's server texts can go into its request to the engine
// and onto the disk: a safe name, digests without control characters, an
// extraction folder inside the target.
bool IsAcceptableFile(const protocol::CDownloadFile& file, const QString& targetPath);

// Why a download list cannot be used at all, in words for the customer;
// empty when it can. A list without a usable file, two files with one id,
// two files (or a file and an archive's subfolder) that would get the
// same name on disk, or a name of the run's own files would end in a run
// that reports success with files missing or replaced.
QString ListProblem(const protocol::CDownloadInstructions& list);

// A typed folder as the customer means it: "~" is the home folder; a
// relative path has no meaning for an installation folder and gives an
// empty result. Otherwise it ends in '/'.
QString TypedFolder(const QString& typed);

// The folder the product's files go to for a folder the customer chose:
// `chosen` (ending in '/') followed by the product's folder, unless it
// already ends with that folder's name in any letter case. Empty when the
// product name gives no folder name.
QString ProductFolder(const QString& chosen, const QString& productName);

// The product's folder made ready for this run.
struct STargetFolder {
    enum class Result {
        Ready,
        CannotCreate,  // the chosen folder or the product folder cannot be made
        Refused,       // it exists but must not be used; `reason` says why
    };
    Result result = Result::CannotCreate;
    QString path;    // ends in '/'
    QString reason;  // for the customer
};

// Creates the chosen folder where missing, then the product's folder in it,
// which must be a real folder of this user (never a link, nor a folder of
// another user) that holds no file the engine would take for its own.
STargetFolder PrepareTargetFolder(const QString& chosen, const QString& productName);

// The same checks for a folder the program enters below the target (the
// stored target on a restart, an archive's subfolder), making it when
// missing. Empty when it can be used, else the reason.
QString PrepareOwnFolder(const QString& path);

// True when an earlier run of this order left resume records in `target`:
// its download goes on there.
bool HoldsEarlierDownload(const QString& target);
// After a completed run: the resume records in `target` go.
void RemoveResumeRecords(const QString& target);

// True when the archive's extraction folder already holds something: files
// the archive would replace without this program having written them.
bool ExtractionFolderHoldsFiles(const protocol::CDownloadFile& file, const QString& targetPath);

} // namespace dlm::run
