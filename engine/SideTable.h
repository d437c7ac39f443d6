// What a resume record cannot hold in its fixed layout, kept in a file of its
// own beside it ("<dir>meta%03d.seg"), read by nothing but this program: the
// validators (ETag, Last-Modified) each source gave for the bytes on disk,
// so a resume asks with If-Range and a file changed on its server starts
// over instead of being joined from two versions, and the ranges of a split
// download that lie on disk beyond the record's contiguous prefix. Losing
// the file costs only those ranges and that check for the current bytes.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace dlm::engine {

// Whether a validator as read (from a server's answer or a side table) may
// be kept and sent back in If-Range: no control characters, which would end
// the header line and start others of the sender's choice.
bool IsSendableValidator(const QByteArray& value);

// A source's validators as its answer gave them; empty when it sent none.
struct SSourceValidators {
    QString url;
    QByteArray etag;          // quotes (and a weak "W/") included
    QByteArray lastModified;  // an HTTP date

    bool IsEmpty() const { return etag.isEmpty() && lastModified.isEmpty(); }
    // The ETag when it is strong, the only mark of a version that another
    // server can show too; empty otherwise.
    QByteArray StrongEtag() const { return etag.startsWith("W/") ? QByteArray() : etag; }
    // The If-Range value: a strong ETag, else the date; empty when neither.
    QByteArray IfRange() const;
    // Whether an answer with `answer`'s validators may be another version:
    // a validator kept here that the answer lacks or gives otherwise.
    bool DiffersFrom(const SSourceValidators& answer) const;
    bool operator==(const SSourceValidators&) const = default;
};

// A range of a split download beyond the contiguous prefix: [begin, reached)
// is on disk (written and flushed before the table said so).
struct SSideRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::int64_t reached = 0;
    bool operator==(const SSideRange&) const = default;
};

// "<dir>meta%03d.seg"; `directory` gets a trailing '/' when it lacks one.
QString SideTablePath(const QString& directory, int fileId);

// The table of one record, for a file of a known total size.
class CSideTable {
public:
    const std::vector<SSourceValidators>& Sources() const { return m_sources; }
    std::optional<SSourceValidators> SourceOf(const QString& url) const;
    // Replaces the validators of the same URL, or adds them.
    void SetSource(const SSourceValidators& validators);
    const std::vector<SSideRange>& Ranges() const { return m_ranges; }
    // Replaces the range of the same begin, or adds it.
    void SetRange(const SSideRange& range);
    // Raises the reached position of the range of that begin, within its end.
    void SetReached(std::int64_t begin, std::int64_t reached);
    // The range of that begin now ends at `at`; [at, end) is a range of its
    // own that claims nothing yet. Without a range of that begin, only the
    // new one is added.
    void Split(std::int64_t begin, std::int64_t at, std::int64_t end);
    void ClearRanges() { m_ranges.clear(); }
    void Clear()
    {
        m_sources.clear();
        m_ranges.clear();
    }
    bool IsEmpty() const { return m_sources.empty() && m_ranges.empty(); }

    QByteArray Encode(int fileId, std::int64_t totalSize) const;
    // Nullopt for anything this program did not write for that file id and
    // total size (another version of the file, a foreign or damaged file).
    static std::optional<CSideTable> Decode(const QByteArray& bytes, int fileId, std::int64_t totalSize);

    // Written under another name and renamed over the table, so a kill
    // leaves the old table or the new one, never a mix. Never follows a link.
    bool Write(const QString& path, int fileId, std::int64_t totalSize) const;
    static std::optional<CSideTable> Read(const QString& path, int fileId, std::int64_t totalSize);
    // Removes the table and a half-written new one.
    static void Remove(const QString& path);

private:
    std::vector<SSourceValidators> m_sources;
    std::vector<SSideRange> m_ranges;
};

} // namespace dlm::engine
