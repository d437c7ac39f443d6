#include "ui/downloadlist/RecordDownloadFile.h"

namespace dlm::ui {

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
        found = m_elements.emplace(item, kit::ParseMarkup(PaintedMarkup(item))).first;
    return found->second.get();
}

} // namespace dlm::ui
