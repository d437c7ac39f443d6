"""Writer for XML property documents.

A property document is a tree of sections (elements). A property is a named
value of a section: a child element holding the text in the normal form, or an
attribute of the section's element when the root carries CompactMode="1". A
list is a run of child elements with one name; a list entry may carry its own
text (the property with the empty name, used for picture URLs).

String values are escaped before they reach XML: "\\" becomes "\\\\", then line
feed, carriage return and tab become "\\n", "\\r" and "\\t". That keeps line
breaks out of the XML text, which the reading side would otherwise normalise.
"""

import re


def escape_value(text):
    """Backslash escaping of a string property."""
    return (text.replace("\\", "\\\\").replace("\n", "\\n")
            .replace("\r", "\\r").replace("\t", "\\t"))


# Characters XML 1.0 cannot carry at all, not even as references.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def _xml(text, attribute):
    if _NOT_XML.search(text):
        raise ValueError(f"text cannot be carried by XML: {text!r}")
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    if attribute:
        text = text.replace('"', "&quot;")
    return text


def _value_text(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        return str(value)
    return escape_value(str(value))


class Section:
    """One element: its properties and child sections, in the order added."""

    def __init__(self, name, text=None):
        self.name = name
        self.text = text  # own text of a list entry
        self.items = []   # ("prop", name, text) or ("section", Section)

    def prop(self, name, value):
        """Add a property; bool is written 1/0, int decimal, anything else escaped."""
        self.items.append(("prop", name, _value_text(value)))
        return self

    def section(self, name):
        child = Section(name)
        self.items.append(("section", child))
        return child

    def entry(self, name, text=None):
        """Append one list entry; text is its own (escaped) text."""
        child = Section(name, None if text is None else escape_value(text))
        self.items.append(("section", child))
        return child

    def render(self, compact, out, root=False):
        attrs = ' CompactMode="1"' if (compact and root) else ""
        inner = []
        if self.text is not None:
            inner.append(_xml(self.text, False))
        for item in self.items:
            if item[0] == "prop":
                _, name, text = item
                if compact:
                    attrs += f' {name}="{_xml(text, True)}"'
                elif text:
                    inner.append(f"<{name}>{_xml(text, False)}</{name}>")
                else:
                    inner.append(f"<{name}/>")
            else:
                sub = []
                item[1].render(compact, sub)
                inner.append("".join(sub))
        if inner:
            out.append(f"<{self.name}{attrs}>{''.join(inner)}</{self.name}>")
        else:
            out.append(f"<{self.name}{attrs}/>")


def render(root, compact=False, declaration=None):
    """Unindented document text; declaration is the encoding name to declare, if any."""
    out = []
    if declaration:
        out.append(f'<?xml version="1.0" encoding="{declaration}"?>')
    root.render(compact, out, root=True)
    return "".join(out)
