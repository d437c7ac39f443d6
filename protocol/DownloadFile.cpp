/*
 * Helpers for a download's file record and its candidate URLs. They parse and compare a URL's
 * load, filter text containing control characters, build a key and make a deep copy. ChooseUrl
 * keeps its rotation in each URL's Chosen flag, so repeated calls walk through the usable URLs,
 * known loads first, before every flag is reset and a new round begins.
 */
#include "protocol/DownloadFile.h"

#include "core/LeadingNumber.h"

#include <ctime>
#include <random>

namespace dlm::protocol {

bool CDownloadFileUrl::SetLoadFromText(const QString& text)
{
    // An empty text leaves Load unchanged and reports false.
    if (text.isEmpty())
        return false;
    // Only the low 32 bits of the parsed value are kept, read as signed. For example, 4294967295
    // (0xFFFFFFFF) becomes -1 and 4294967296 becomes 0.
    Load = static_cast<std::int32_t>(static_cast<std::uint32_t>(core::ParseLeadingInt64(text) & 0xFFFFFFFF));
    return true;
}

int CDownloadFileUrl::CompareLoad(const CDownloadFileUrl& first, const CDownloadFileUrl& second)
{
    // Returns -1, 0 or 1, in ascending order of Load.
    return first.Load < second.Load ? -1 : (first.Load > second.Load ? 1 : 0);
}

int CDownloadFile::CompareId(const CDownloadFile& first, const CDownloadFile& second)
{
    return first.Id < second.Id ? -1 : (first.Id > second.Id ? 1 : 0);
}

bool CDownloadFileUrl::IsUsable() const
{
    return !HasControlCharacters(Url) && !HasControlCharacters(OffsetParam);
}

CDownloadFileUrl* CDownloadFile::ChooseUrl()
{
    std::vector<CDownloadFileUrl*> usable;
    for (CDownloadFileUrl* url : Urls)
        if (url->IsUsable())
            usable.push_back(url);
    if (usable.empty())
        return nullptr;
    const bool allChosen = std::all_of(usable.begin(), usable.end(),
                                       [](const CDownloadFileUrl* url) { return url->Chosen != 0; });
    // Once every usable URL has been chosen, all flags are cleared and a new round starts.
    if (allChosen)
        for (CDownloadFileUrl* url : usable)
            url->Chosen = 0;
    std::vector<CDownloadFileUrl*> unknown;
    for (CDownloadFileUrl* url : usable) {
        if (url->Chosen != 0)
            continue;
        // The first unchosen URL with a known load wins, in list order. A URL of unknown load is
        // drawn at random only when none remain. For example, with A known and B, C unknown, the
        // calls give A, then B or C, then the other, then A again.
        if (url->Load != CDownloadFileUrl::UnknownLoad) {
            url->Chosen = 1;
            return url;
        }
        unknown.push_back(url);
    }
    if (unknown.empty())
        return nullptr;
    // A fresh generator is seeded from the current second, so calls within one second pick the
    // same position for the same number of candidates.
    std::mt19937 generator(static_cast<std::mt19937::result_type>(std::time(nullptr)));
    std::uniform_int_distribution<std::size_t> pick(0, unknown.size() - 1);
    CDownloadFileUrl* chosen = unknown[pick(generator)];
    chosen->Chosen = 1;
    return chosen;
}

bool HasControlCharacters(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        // This covers the C0 controls, DEL and the C1 controls, plus the Unicode line and
        // paragraph separators.
        return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029;
    });
}

QString FileKey(const CDownloadFile& file)
{
    // For example, Id 42 and Name "Setup.EXE" give "42|setup.exe", so names that differ only in
    // case share a key.
    return (QString::number(file.Id) + QLatin1Char('|') + file.Name).toLower();
}

std::unique_ptr<CDownloadFile> CopyDownloadFile(const CDownloadFile& file)
{
    auto copy = std::make_unique<CDownloadFile>();
    copy->Id = file.Id;
    copy->FileSize = file.FileSize;
    copy->Name = file.Name;
    copy->Md5 = file.Md5;
    copy->Md5Crypted = file.Md5Crypted;
    copy->SubFolder = file.SubFolder;
    copy->RunParameters = file.RunParameters;
    copy->Unpack = file.Unpack;
    copy->RunFile = file.RunFile;
    copy->Decrypt = file.Decrypt;
    copy->LocalPath = file.LocalPath;
    copy->ProcessingStep = file.ProcessingStep;
    copy->StepDetail = file.StepDetail;
    copy->Handle = file.Handle;
    copy->Percent = file.Percent;
    copy->CancelRequested = file.CancelRequested;
    copy->RetryCount = file.RetryCount;
    copy->BytesDone = file.BytesDone;
    copy->FailureReason = file.FailureReason;
    // Each URL is copy-constructed into a new object, so the two lists hold separate objects.
    for (const auto* url : file.Urls)
        copy->Urls.Add(std::make_unique<CDownloadFileUrl>(*url));
    return copy;
}

} // namespace dlm::protocol
