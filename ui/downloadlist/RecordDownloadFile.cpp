#include "ui/downloadlist/RecordDownloadFile.h"

#include <QHash>

namespace dlm::ui {

namespace {

// Parsed status cells by markup text. A list shows few distinct cells (a
// text per step, a bar per percent and colour), so a refresh that changes
// every row parses each of them once instead of once per row.
std::shared_ptr<kit::CMarkupElement> ParsedMarkup(const QString& markup)
{
    static QHash<QString, std::shared_ptr<kit::CMarkupElement>> cache;
    if (auto found = cache.constFind(markup); found != cache.constEnd())
        return found.value();
    if (cache.size() >= 512)
        cache.clear();
    std::shared_ptr<kit::CMarkupElement> element(kit::ParseMarkup(markup));
    cache.insert(markup, element);
    return element;
}

} // namespace

bool CRecordDownloadFile::SetItemMarkup(int item, const QStringList& lines)
{
    if (IsMarkupItem(item) && lines == m_lines)
        return false;
    m_lines = lines;
    m_elements.erase(item);
    m_markupItems[item] = true;
    return true;
}

QString CRecordDownloadFile::PaintedMarkup(int item) const
{
    if (!IsMarkupItem(item))
        return {};
    // Four lines are a status cell: panel, content, spacer, end of panel.
    // The spacer is left out of what is painted.
    QString text;
    for (qsizetype i = 0; i < m_lines.size(); ++i)
        if (!(m_lines.size() == 4 && i == 2))
            text += m_lines[i];
    return text;
}

kit::CMarkupElement* CRecordDownloadFile::MarkupElement(int item)
{
    if (!IsMarkupItem(item))
        return nullptr;
    auto found = m_elements.find(item);
    if (found == m_elements.end())
        found = m_elements.emplace(item, ParsedMarkup(PaintedMarkup(item))).first;
    return found->second.get();
}

} // namespace dlm::ui
