// The file model of the download list: the files of the product, each with
// its download sources ordered by load, plus the run-time fields the
// download page keeps per file.
#pragma once

#include <QString>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace dlm::protocol {

// A growable array owning the objects its pointers point to.
template <typename Pointer>
class CTypedSortableObArray {
    static_assert(std::is_pointer_v<Pointer>, "holds owned object pointers");

public:
    using Element = std::remove_pointer_t<Pointer>;
    // Negative when the first goes before the second, positive after, 0 equal.
    using Comparison = int (*)(const Element& first, const Element& second);

    CTypedSortableObArray() = default;
    ~CTypedSortableObArray() { RemoveAllAndDelete(); }
    CTypedSortableObArray(const CTypedSortableObArray&) = delete;
    CTypedSortableObArray& operator=(const CTypedSortableObArray&) = delete;

    int GetSize() const { return static_cast<int>(m_items.size()); }
    bool IsEmpty() const { return m_items.empty(); }
    Pointer GetAt(int index) const { return m_items.at(static_cast<std::size_t>(index)); }
    Pointer operator[](int index) const { return GetAt(index); }
    // Takes ownership.
    void Add(std::unique_ptr<Element> item) { m_items.push_back(item.release()); }
    // Gives ownership back to the caller.
    std::unique_ptr<Element> Take(int index)
    {
        Pointer item = GetAt(index);
        m_items.erase(m_items.begin() + index);
        return std::unique_ptr<Element>(item);
    }
    void RemoveAllAndDelete()
    {
        std::vector<Pointer> items;
        items.swap(m_items);
        for (Pointer item : items)
            delete item;
    }
    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }

    // Shell sort with the gaps 1, 4, 13, 40, ... (not stable: the order of
    // equal elements is the one this procedure leaves).
    void Sort(Comparison compare)
    {
        const std::size_t n = m_items.size();
        if (n == 0)
            return;
        std::size_t gap = 1;
        while (gap <= n)
            gap = 3 * gap + 1;
        while (gap > 2) {
            gap /= 3;
            if (gap >= n)
                continue;
            for (std::size_t p = gap; p < n; ++p) {
                for (std::size_t q = p; q >= gap && compare(*m_items[q], *m_items[q - gap]) < 0; q -= gap)
                    std::swap(m_items[q], m_items[q - gap]);
            }
        }
    }

private:
    std::vector<Pointer> m_items;
};

// One download source of a file.
class CDownloadFileUrl {
public:
    static constexpr std::int32_t UnknownLoad = 99999;

    QString Url;
    QString LoadCheck;     // a load-check URL, or the load itself as a number
    QString OffsetParam;   // query pattern for resuming at an offset
    QString LoadResponse;  // body returned by the load check
    std::int32_t Load = UnknownLoad;
    int Chosen = 0;

    // False when the address or the offset pattern holds a control character:
    // such a server text is no address, so the source is never downloaded from.
    bool IsUsable() const;
    // For a non-empty text: Load becomes its leading decimal number (64-bit
    // reading, low 32 bits kept; no digits give 0). False for an empty text.
    bool SetLoadFromText(const QString& text);
    static int CompareLoad(const CDownloadFileUrl& first, const CDownloadFileUrl& second);
};

// Processing steps the download page moves a file through.
enum ProcessingStep : std::int32_t {
    StepNone = 0,
    StepDownloading = 1,
    StepDownloadPaused = 2,
    StepDownloadFinished = 3,
    StepDownloadCanceled = 4,
    StepDownloadError = 5,
    StepUnzipping = 9,
    StepUnzipError = 13,
};

// Details of a file's processing step.
// A held-back file is stopped, not failed: its data is whole, another file of
// its pass failed.
enum StepDetail : std::int32_t {
    DetailNone = 0,
    DetailConnecting = 6,
    DetailDiskFull = 8,
    DetailWriteFailed = 10,
    DetailHeldBack = 12,
    // Downloading, its transfer over: it waits for the other files of its
    // pass before it is verified.
    DetailWaitingForPass = 14,
};

class CDownloadFile {
public:
    std::int32_t Id = 0;
    // 64-bit so that files of 2 GiB and more keep their size.
    std::int64_t FileSize = 0;
    QString Name;
    QString Md5;
    QString Md5Crypted;
    QString SubFolder;
    QString RunParameters;
    bool Unpack = false;
    bool RunFile = false;
    bool Decrypt = false;

    // Run-time state of the download page.
    QString LocalPath;
    std::int32_t ProcessingStep = StepNone;
    std::int32_t StepDetail = 0;
    std::int32_t Handle = 0;
    double Percent = 0.0;
    int CancelRequested = 0;
    int RetryCount = 0;
    std::int64_t BytesDone = 0;
    QString FailureReason;   // why it failed last, in words; empty unless it failed

    CTypedSortableObArray<CDownloadFileUrl*> Urls;  // sorted by Load

    // The source to download from next, marked Chosen; null without usable
    // sources. Only usable sources (IsUsable) are handed out: known loads
    // first, least loaded first; then unknown loads at random; after all were
    // handed out a new round begins.
    CDownloadFileUrl* ChooseUrl();
    static int CompareId(const CDownloadFile& first, const CDownloadFile& second);
};

// What tells two files of a list apart: the id, "|" and the name, lower-cased.
QString FileKey(const CDownloadFile& file);

// A copy of `file` with its sources; the run-time fields are copied too.
std::unique_ptr<CDownloadFile> CopyDownloadFile(const CDownloadFile& file);

// The download list.
class CDownloadInstructions {
public:
    // 64-bit so that products of 2 GiB and more keep their size.
    std::uint64_t TotalSize = 0;
    CTypedSortableObArray<CDownloadFile*> Files;  // sorted by Id
};

// True when the text holds a control character (line breaks included): such a
// server text is never used as a name, digest or address.
bool HasControlCharacters(const QString& text);

} // namespace dlm::protocol
