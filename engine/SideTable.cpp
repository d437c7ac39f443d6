/*
 * Keeps the side table of one download in memory and moves it to and from a compact JSON file.
 * Sources are keyed by URL and ranges by their begin, so setting either again replaces the entry
 * instead of adding one, and Decode rebuilds a table through those same setters. Write encodes
 * into a sibling file and renames it over the table. Read caps the size, reads the file whole and
 * hands it to Decode, which refuses any table whose version, file id or total differs from what
 * the caller expects.
 */
#include "engine/SideTable.h"

#include "core/PathHelpers.h"
#include "platform/LocalFile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace dlm::engine {
namespace {

// A table names a handful of sources; anything larger is not one of ours.
constexpr std::int64_t MaxTableBytes = 1 << 20;
// Decode rejects any other value, so a table in another layout reads as absent rather than being
// misread.
constexpr int TableVersion = 1;

// Named like a table itself, so no downloaded file can have the name.
QString newTablePath(const QString& path)
{
    // Drops the last four characters, so the path is expected to end in ".seg": "meta007.seg"
    // becomes "meta007.new.seg".
    return path.chopped(4) + QStringLiteral(".new.seg");
}

} // namespace

bool IsSendableValidator(const QByteArray& value)
{
    // Only bytes below 0x20 and the byte 0x7F are refused. Bytes above 0x7F pass, because the char
    // is compared as unsigned, and an empty value passes too.
    return std::none_of(value.begin(), value.end(), [](char c) { return std::uint8_t(c) < 0x20 || c == 0x7F; });
}

QByteArray SSourceValidators::IfRange() const
{
    // A weak ETag may not be used for a range.
    const QByteArray strong = StrongEtag();
    // With etag "W/\"a\"" and a date set, the weak tag is passed over and the date is sent. With
    // neither set, the result is empty.
    return strong.isEmpty() ? lastModified : strong;
}

bool SSourceValidators::DiffersFrom(const SSourceValidators& answer) const
{
    // Only validators held here are compared. If this side has no ETag, any ETag in the answer is
    // ignored, while an answer that lacks a kept Last-Modified counts as differing.
    return (!etag.isEmpty() && etag != answer.etag) || (!lastModified.isEmpty() && lastModified != answer.lastModified);
}

QString SideTablePath(const QString& directory, int fileId)
{
    // The id is padded to at least three digits: 7 gives "meta007.seg", while 1234 keeps all four
    // digits.
    return core::WithTrailingSeparator(directory) + QStringLiteral("meta%1.seg").arg(fileId, 3, 10, QLatin1Char('0'));
}

std::optional<SSourceValidators> CSideTable::SourceOf(const QString& url) const
{
    for (const SSourceValidators& source : m_sources)
        if (source.url == url)
            return source;
    return std::nullopt;
}

void CSideTable::SetSource(const SSourceValidators& validators)
{
    // Kept as copies of their own: the connections of a split download
    // report from their threads, and a text shared with one of them would
    // tie its lifetime to that thread.
    const SSourceValidators owned{QString(validators.url.constData(), validators.url.size()),
                                  QByteArray(validators.etag.constData(), validators.etag.size()),
                                  QByteArray(validators.lastModified.constData(), validators.lastModified.size())};
    // An entry with the same URL is overwritten only when some validator changed. An unknown URL
    // is appended, so sources keep the order in which they were first set.
    for (SSourceValidators& source : m_sources) {
        if (source.url == validators.url) {
            if (!(source == validators))
                source = owned;
            return;
        }
    }
    m_sources.push_back(owned);
}

void CSideTable::SetRange(const SSideRange& range)
{
    // A range whose begin is already known is overwritten whole, end and reached included, even
    // when the new reached is lower.
    for (SSideRange& known : m_ranges) {
        if (known.begin == range.begin) {
            known = range;
            return;
        }
    }
    m_ranges.push_back(range);
}

void CSideTable::SetReached(std::int64_t begin, std::int64_t reached)
{
    // The clamp only raises: with reached 40 and end 100, a call with 30 leaves 40 and one with
    // 150 gives 100. It expects reached not to exceed end, which Decode checks and Split keeps.
    for (SSideRange& known : m_ranges)
        if (known.begin == begin)
            known.reached = std::clamp(reached, known.reached, known.end);
}

void CSideTable::Split(std::int64_t begin, std::int64_t at, std::int64_t end)
{
    // Trace: [0, 100) with reached 70, split at 50, becomes [0, 50) with reached 50, and [50, 100)
    // is added with reached 50. The bytes the old range had read beyond 50 are no longer claimed.
    for (SSideRange& known : m_ranges) {
        if (known.begin == begin) {
            known.end = at;
            known.reached = std::min(known.reached, at);
        }
    }
    // This goes through SetRange, so a range that already begins at `at` is replaced.
    SetRange({at, end, at});
}

QByteArray CSideTable::Encode(int fileId, std::int64_t totalSize) const
{
    QJsonArray sources;
    // Validators are raw header bytes, stored as Latin-1 text so each byte maps to one character
    // and back.
    for (const SSourceValidators& source : m_sources) {
        sources.append(QJsonObject{{QStringLiteral("url"), source.url},
                                   {QStringLiteral("etag"), QString::fromLatin1(source.etag)},
                                   {QStringLiteral("lastModified"), QString::fromLatin1(source.lastModified)}});
    }
    QJsonArray ranges;
    for (const SSideRange& range : m_ranges) {
        // Offsets are written as decimal text for the same reason as the total.
        ranges.append(QJsonObject{{QStringLiteral("begin"), QString::number(range.begin)},
                                  {QStringLiteral("end"), QString::number(range.end)},
                                  {QStringLiteral("reached"), QString::number(range.reached)}});
    }
    const QJsonObject root{{QStringLiteral("version"), TableVersion},
                           {QStringLiteral("file"), fileId},
                           {QStringLiteral("total"), QString::number(totalSize)},
                           {QStringLiteral("sources"), sources},
                           {QStringLiteral("ranges"), ranges}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

std::optional<CSideTable> CSideTable::Decode(const QByteArray& bytes, int fileId, std::int64_t totalSize)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Empty or malformed input, or a document whose top level is not an object, yields no table.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    // The total is text: a JSON number would lose bytes beyond 2^53.
    if (root.value(QStringLiteral("version")).toInt() != TableVersion
        || root.value(QStringLiteral("file")).toInt() != fileId
        || root.value(QStringLiteral("total")).toString() != QString::number(totalSize))
        return std::nullopt;
    CSideTable table;
    // A missing key reads as an empty array, so a table without sources or ranges still decodes.
    // Duplicate URLs collapse through SetSource, and the last one wins.
    for (const QJsonValue& value : root.value(QStringLiteral("sources")).toArray()) {
        const QJsonObject entry = value.toObject();
        SSourceValidators source;
        source.url = entry.value(QStringLiteral("url")).toString();
        source.etag = entry.value(QStringLiteral("etag")).toString().toLatin1();
        source.lastModified = entry.value(QStringLiteral("lastModified")).toString().toLatin1();
        // A table with a validator no server could have sent was written by someone else.
        if (source.url.isEmpty() || !IsSendableValidator(source.etag) || !IsSendableValidator(source.lastModified))
            return std::nullopt;
        table.SetSource(source);
    }
    for (const QJsonValue& value : root.value(QStringLiteral("ranges")).toArray()) {
        const QJsonObject entry = value.toObject();
        bool ok[3] = {};
        SSideRange range;
        range.begin = entry.value(QStringLiteral("begin")).toString().toLongLong(&ok[0]);
        range.end = entry.value(QStringLiteral("end")).toString().toLongLong(&ok[1]);
        range.reached = entry.value(QStringLiteral("reached")).toString().toLongLong(&ok[2]);
        // The chain begin <= reached <= end <= total must hold. A field that is not decimal text
        // fails toLongLong and rejects the whole table, not only that range. Duplicate begins
        // collapse, and the last one wins.
        if (!ok[0] || !ok[1] || !ok[2] || range.begin < 0 || range.reached < range.begin || range.end < range.reached
            || range.end > totalSize)
            return std::nullopt;
        table.SetRange(range);
    }
    return table;
}

bool CSideTable::Write(const QString& path, int fileId, std::int64_t totalSize) const
{
    const QString fresh = newTablePath(path);
    QFile::remove(fresh);  // a link left there is removed, never written through
    auto file = platform::CLocalFile::CreateNew(fresh);
    if (!file)
        return false;
    const QByteArray bytes = Encode(fileId, totalSize);
    // A short write removes the partial file and leaves the table at `path` as it was.
    if (file->WriteAt(0, bytes.constData(), bytes.size()) != bytes.size()) {
        file.reset();
        QFile::remove(fresh);
        return false;
    }
    file.reset();
    // rename() replaces a link at the table's name; it never follows it.
    std::error_code error;
    std::filesystem::rename(QFile::encodeName(fresh).toStdString(), QFile::encodeName(path).toStdString(), error);
    // A failed rename returns false with the earlier table still at `path`.
    return !error;
}

std::optional<CSideTable> CSideTable::Read(const QString& path, int fileId, std::int64_t totalSize)
{
    const auto file = platform::CLocalFile::Open(path, platform::CLocalFile::Mode::ReadExisting);
    if (!file)
        return std::nullopt;
    const std::int64_t size = file->Size();
    // An empty file, or one over MaxTableBytes (1 MiB), counts as no table, and is refused before
    // any buffer is allocated.
    if (size <= 0 || size > MaxTableBytes)
        return std::nullopt;
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    // A short read counts as no table rather than as a truncated one.
    if (file->ReadAt(0, bytes.data(), size) != size)
        return std::nullopt;
    return Decode(bytes, fileId, totalSize);
}

void CSideTable::Remove(const QString& path)
{
    // Results are ignored, so a path that does not exist is not an error here.
    QFile::remove(path);
    QFile::remove(newTablePath(path));
}

} // namespace dlm::engine
