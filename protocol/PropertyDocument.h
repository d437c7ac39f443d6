// XML property documents: a tree of sections (elements) holding named values.
// A value is a child element whose text is the value, or, when the root
// element carries CompactMode="1", an attribute of its section. Lists are the
// child elements sharing one name; a list entry's own text is the value with
// the empty name. Strings are backslash-escaped (\\, \n, \r, \t).
// Used for the server replies, the download log and the settings file.
#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QString>

#include <cstdint>

namespace dlm::protocol {

// "\" -> "\\", line feed -> "\n", carriage return -> "\r", tab -> "\t".
QString EscapePropertyText(const QString& text);
// The reverse; a backslash before any other character is kept.
QString UnescapePropertyText(const QString& text);

// A section of a property document; a null section reads as empty (every
// value missing) and ignores writes.
class CPropertySection {
public:
    CPropertySection() = default;
    CPropertySection(const QDomElement& element, bool compact);

    bool IsNull() const { return m_element.isNull(); }
    QString Name() const { return m_element.tagName(); }
    const QDomElement& Element() const { return m_element; }

    // Reading: the first child element of that name, or a null section.
    CPropertySection Section(const QString& name) const;
    // Writing: the first child element of that name, created when missing.
    CPropertySection OpenSection(const QString& name);
    // The child elements of that name, in document order.
    QList<CPropertySection> List(const QString& name) const;
    // Writing: a new child element appended after the others.
    CPropertySection AppendEntry(const QString& name);

    bool Has(const QString& name) const;
    // Leave `value` unchanged and return false when the property is missing.
    bool ReadString(const QString& name, QString& value) const;
    bool ReadInt(const QString& name, std::int32_t& value) const;
    bool ReadInt64(const QString& name, std::int64_t& value) const;
    bool ReadBool(const QString& name, bool& value) const;
    // With a default for a missing property.
    QString String(const QString& name) const;
    std::int32_t Int(const QString& name, std::int32_t defaultValue = 0) const;
    std::int64_t Int64(const QString& name, std::int64_t defaultValue = 0) const;
    bool Bool(const QString& name, bool defaultValue = false) const;
    // The entry's own text (the property with the empty name), unescaped.
    QString OwnText() const;

    void WriteString(const QString& name, const QString& value);
    void WriteInt(const QString& name, std::int64_t value);
    void WriteBool(const QString& name, bool value);

private:
    bool RawValue(const QString& name, QString& raw) const;
    void WriteRaw(const QString& name, const QString& raw);

    QDomElement m_element;
    bool m_compact = false;
};

class CPropertyDocument {
public:
    // Hostile-input limits: nesting deeper than this is refused, and so is a
    // document of more nodes (elements, attributes, texts) than this; a real
    // reply has a few hundred, while each node costs the tree far more memory
    // than its text.
    static constexpr int MaxDepth = 256;
    static constexpr int MaxNodes = 100000;
    // The XML reader compares each attribute of an element with all the
    // others before it hands the element over, so the attributes of one
    // element are bounded on the raw text first.
    static constexpr int MaxAttributes = 1000;

    enum class LoadResult { Ok, NotWellFormed, Refused };

    CPropertyDocument() = default;
    // A new document for writing with the root element `rootName`.
    static CPropertyDocument Create(const QString& rootName, bool compact);

    // Parses `text`. Documents with a DOCTYPE (and so any entity declaration),
    // nested deeper than MaxDepth or of more than MaxNodes nodes are refused;
    // they never reach the DOM.
    LoadResult Load(const QString& text);

    // The root section when the root element has that name, else a null section.
    CPropertySection Root(const QString& rootName) const;
    // Whatever the root element is called.
    CPropertySection RootElement() const;

    // Unindented text; with the declaration <?xml version="1.0" encoding="UTF-8"?>
    // as first node when asked for.
    QString ToXml(bool withDeclaration) const;

private:
    QDomDocument m_document;
    bool m_compact = false;
};

} // namespace dlm::protocol
