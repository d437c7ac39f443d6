/*
 * Reads and writes XML property documents through QDom. CPropertySection wraps one element and the
 * document's compact flag, and stores each named value either as a child element's text or, in
 * compact mode, as an attribute. Strings are escaped on write and unescaped on read.
 * CPropertyDocument builds a new tree with Create or parses one with Load. Load first screens the
 * raw text for oversized tags, DTDs, entity references, deep nesting and too many nodes, before
 * QDomDocument sees it. Sections share the document's nodes, so a write through any section
 * changes the one tree that ToXml prints.
 */
#include "protocol/PropertyDocument.h"

#include "core/LeadingNumber.h"

#include <QXmlStreamReader>

#include <limits>

namespace dlm::protocol {

// Only the backslash and these three control characters are rewritten; every other character
// passes unchanged. Because the backslash itself is doubled, UnescapePropertyText gives back
// exactly the input.
QString EscapePropertyText(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\\': result += QLatin1String("\\\\"); break;
        case u'\n': result += QLatin1String("\\n"); break;
        case u'\r': result += QLatin1String("\\r"); break;
        case u'\t': result += QLatin1String("\\t"); break;
        default: result += c;
        }
    }
    return result;
}

QString UnescapePropertyText(const QString& text)
{
    // Most values contain no backslash and are returned as they are, without building a new
    // string.
    if (!text.contains(u'\\'))
        return text;
    // One pass left to right equals: set "\\" pairs aside, replace \n \r \t,
    // then put each pair back as one backslash.
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\\' && i + 1 < text.size()) {
            const QChar next = text.at(i + 1);
            if (next == u'\\') { result += u'\\'; ++i; continue; }
            if (next == u'n') { result += u'\n'; ++i; continue; }
            if (next == u'r') { result += u'\r'; ++i; continue; }
            if (next == u't') { result += u'\t'; ++i; continue; }
        }
        result += c;
    }
    return result;
}

// ------------------------------------------------------------ CPropertySection

CPropertySection::CPropertySection(const QDomElement& element, bool compact)
    : m_element(element), m_compact(compact)
{
}

CPropertySection CPropertySection::Section(const QString& name) const
{
    // A null section gives a null section, and a missing child gives a null element, so chained
    // lookups through absent paths stay null instead of failing.
    if (m_element.isNull())
        return {};
    return CPropertySection(m_element.firstChildElement(name), m_compact);
}

CPropertySection CPropertySection::OpenSection(const QString& name)
{
    if (m_element.isNull())
        return {};
    QDomElement child = m_element.firstChildElement(name);
    // The first existing child of that name is reused, so repeated opens of one name all write
    // into the same element.
    if (child.isNull())
        child = m_element.appendChild(m_element.ownerDocument().createElement(name)).toElement();
    return CPropertySection(child, m_compact);
}

QList<CPropertySection> CPropertySection::List(const QString& name) const
{
    QList<CPropertySection> entries;
    if (m_element.isNull())
        return entries;
    for (QDomElement child = m_element.firstChildElement(name); !child.isNull();
         child = child.nextSiblingElement(name))
        entries.append(CPropertySection(child, m_compact));
    return entries;
}

CPropertySection CPropertySection::AppendEntry(const QString& name)
{
    if (m_element.isNull())
        return {};
    // Unlike OpenSection, this always creates a new element even when one of that name exists;
    // list entries are written this way.
    QDomElement child = m_element.ownerDocument().createElement(name);
    m_element.appendChild(child);
    return CPropertySection(child, m_compact);
}

bool CPropertySection::RawValue(const QString& name, QString& raw) const
{
    if (m_element.isNull())
        return false;
    // The empty name means the element's own text, as a list entry uses it. It counts as present
    // on any non-null section, even when that text is empty.
    if (name.isEmpty()) {
        raw = m_element.text();
        return true;
    }
    // In compact mode the value is only an attribute; a child element of that name is not looked
    // at.
    if (m_compact) {
        if (!m_element.hasAttribute(name))
            return false;
        raw = m_element.attribute(name);
        return true;
    }
    // Only the first child element of that name counts, and text() gathers all the text beneath
    // it.
    const QDomElement child = m_element.firstChildElement(name);
    if (child.isNull())
        return false;
    raw = child.text();
    return true;
}

bool CPropertySection::Has(const QString& name) const
{
    QString raw;
    return RawValue(name, raw);
}

bool CPropertySection::ReadString(const QString& name, QString& value) const
{
    QString raw;
    if (!RawValue(name, raw))
        return false;
    value = UnescapePropertyText(raw);
    return true;
}

bool CPropertySection::ReadInt(const QString& name, std::int32_t& value) const
{
    QString raw;
    if (!RawValue(name, raw))
        return false;
    // Text that is present but not numeric still counts as present; the value is whatever
    // ParseLeadingInt32 makes of it.
    value = core::ParseLeadingInt32(raw);
    return true;
}

bool CPropertySection::ReadInt64(const QString& name, std::int64_t& value) const
{
    QString raw;
    if (!RawValue(name, raw))
        return false;
    value = core::ParseLeadingInt64(raw);
    return true;
}

bool CPropertySection::ReadBool(const QString& name, bool& value) const
{
    std::int32_t number = 0;
    if (!ReadInt(name, number))
        return false;
    // Any non-zero number reads as true, so "2" and "-1" both give true.
    value = number != 0;
    return true;
}

QString CPropertySection::String(const QString& name) const
{
    QString value;
    ReadString(name, value);
    return value;
}

std::int32_t CPropertySection::Int(const QString& name, std::int32_t defaultValue) const
{
    // ReadInt leaves the argument untouched when the property is missing, so the default comes
    // back as passed.
    ReadInt(name, defaultValue);
    return defaultValue;
}

std::int64_t CPropertySection::Int64(const QString& name, std::int64_t defaultValue) const
{
    ReadInt64(name, defaultValue);
    return defaultValue;
}

bool CPropertySection::Bool(const QString& name, bool defaultValue) const
{
    ReadBool(name, defaultValue);
    return defaultValue;
}

QString CPropertySection::OwnText() const
{
    return m_element.isNull() ? QString() : UnescapePropertyText(m_element.text());
}

void CPropertySection::WriteRaw(const QString& name, const QString& raw)
{
    if (m_element.isNull())
        return;
    if (m_compact) {
        // Compact mode keeps the raw text as an attribute, replacing any earlier value of that
        // name.
        m_element.setAttribute(name, raw);
        return;
    }
    QDomDocument document = m_element.ownerDocument();
    QDomElement child = m_element.firstChildElement(name);
    if (child.isNull()) {
        child = document.createElement(name);
        m_element.appendChild(child);
    }
    // The old children are removed first, so a rewrite replaces the value instead of adding text
    // to it. An empty value leaves the element with no text node; it still reads back as present
    // and empty.
    while (child.hasChildNodes())
        child.removeChild(child.firstChild());
    if (!raw.isEmpty())
        child.appendChild(document.createTextNode(raw));
}

void CPropertySection::WriteString(const QString& name, const QString& value)
{
    WriteRaw(name, EscapePropertyText(value));
}

void CPropertySection::WriteInt(const QString& name, std::int64_t value)
{
    WriteRaw(name, QString::number(value));
}

void CPropertySection::WriteBool(const QString& name, bool value)
{
    // Booleans are stored as 1 and 0, which ReadBool reads back through ReadInt.
    WriteRaw(name, value ? QStringLiteral("1") : QStringLiteral("0"));
}

// ----------------------------------------------------------- CPropertyDocument

CPropertyDocument CPropertyDocument::Create(const QString& rootName, bool compact)
{
    CPropertyDocument document;
    document.m_compact = compact;
    QDomElement root = document.m_document.createElement(rootName);
    // Load reads this attribute back to restore compact mode, so a compact document keeps its
    // layout across saving and reloading.
    if (compact)
        root.setAttribute(QStringLiteral("CompactMode"), 1);
    document.m_document.appendChild(root);
    return document;
}

namespace {

// Whether some tag of the text carries more than `limit` attributes, counted
// as the '=' signs outside quotes between '<' and '>'. A '<' always starts
// markup anew (none may stand in a value), so a stray quote in a comment
// cannot hide what follows.
bool HasTagWithMoreAttributes(const QString& text, int limit)
{
    bool inTag = false;
    char16_t quote = 0;
    int attributes = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'<') {
            inTag = true;
            quote = 0;
            // The count restarts at each '<', so the limit applies to each tag on its own, not to
            // the whole text.
            attributes = 0;
        } else if (!inTag) {
            continue;
        } else if (quote != 0) {
            if (u == quote)
                quote = 0;
        } else if (u == u'"' || u == u'\'') {
            quote = u;
        } else if (u == u'=') {
            if (++attributes > limit)
                return true;
        } else if (u == u'>') {
            inTag = false;
        }
    }
    return false;
}

} // namespace

CPropertyDocument::LoadResult CPropertyDocument::Load(const QString& text)
{
    // The old tree is dropped first, so a refused or malformed text leaves an empty document whose
    // Root gives a null section.
    m_document = QDomDocument();
    m_compact = false;
    // A streaming pass first: it refuses DTDs (entity expansion, external
    // references), deep nesting and huge node counts before any tree is built.
    if (HasTagWithMoreAttributes(text, MaxAttributes))
        return LoadResult::Refused;
    QXmlStreamReader reader(text);
    int depth = 0;
    qsizetype nodes = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            return LoadResult::Refused;
        case QXmlStreamReader::StartElement:
            // Depth counts the open elements: with MaxDepth at 256, the 257th nested start element
            // refuses the document.
            if (++depth > MaxDepth)
                return LoadResult::Refused;
            // An element counts once, plus once for each of its attributes.
            nodes += 1 + reader.attributes().size();
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        case QXmlStreamReader::Characters:
        case QXmlStreamReader::Comment:
        case QXmlStreamReader::ProcessingInstruction:
            ++nodes;
            break;
        default:
            break;
        }
        // This is checked after every token, so an oversized document is refused as soon as it
        // passes the limit, not at its end.
        if (nodes > MaxNodes)
            return LoadResult::Refused;
    }
    // A stream error is reported as not well formed. Only text that passed every limit gets parsed
    // into a tree below.
    if (reader.hasError())
        return LoadResult::NotWellFormed;
    QDomDocument document;
    if (!document.setContent(text))
        return LoadResult::NotWellFormed;
    m_document = document;
    const QDomElement root = m_document.documentElement();
    // Compact mode comes from the root's CompactMode attribute; any value that parses to non-zero
    // turns it on.
    m_compact = core::ParseLeadingInt32(root.attribute(QStringLiteral("CompactMode"))) != 0;
    return LoadResult::Ok;
}

CPropertySection CPropertyDocument::Root(const QString& rootName) const
{
    const QDomElement root = m_document.documentElement();
    // A root of another name gives a null section, so reading a reply of the wrong kind finds
    // every value missing.
    if (root.isNull() || root.tagName() != rootName)
        return {};
    return CPropertySection(root, m_compact);
}

CPropertySection CPropertyDocument::RootElement() const
{
    return CPropertySection(m_document.documentElement(), m_compact);
}

QString CPropertyDocument::ToXml(bool withDeclaration) const
{
    // toString(-1) prints the tree without indentation. The declaration is prepended only when the
    // document does not already begin with one, so it never appears twice.
    const QString text = m_document.toString(-1);
    const QDomNode first = m_document.firstChild();
    const bool hasDeclaration = first.isProcessingInstruction()
        && first.toProcessingInstruction().target() == QLatin1String("xml");
    if (!withDeclaration || hasDeclaration)
        return text;
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + text;
}

} // namespace dlm::protocol
