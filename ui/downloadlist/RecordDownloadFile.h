// One row of the download list: the texts of its four cells, the file it
// shows, and the markup its status cell is drawn from.
#pragma once

#include "ui/kit/Markup.h"

#include <QString>
#include <QStringList>

#include <array>
#include <map>
#include <memory>

namespace dlm::protocol {
class CDownloadFile;
}

namespace dlm::ui {

class CRecordDownloadFile {
public:
    enum Item { ItemName = 0, ItemSize = 1, ItemAmount = 2, ItemStatus = 3, ItemCount = 4 };

    explicit CRecordDownloadFile(protocol::CDownloadFile* file) : m_file(file) {}

    protocol::CDownloadFile* file() const { return m_file; }   // not owned

    const QString& Caption(int item) const { return m_captions.at(static_cast<std::size_t>(item)); }
    void SetCaption(int item, const QString& caption) { m_captions.at(static_cast<std::size_t>(item)) = caption; }

    // Gives `item` the markup made of `lines` (joined without separators);
    // from then on the item is drawn from markup instead of its caption.
    // False when the lines are the ones the item already shows.
    bool SetItemMarkup(int item, const QStringList& lines);
    bool IsMarkupItem(int item) const { return m_markupItems.count(item) != 0; }
    const QStringList& MarkupLines() const { return m_lines; }

    // The markup as it is painted: the stored lines without the status cell's
    // empty spacer line. Empty for an item without markup.
    QString PaintedMarkup(int item) const;
    // The parsed element for painting; null when the item has no markup or
    // it does not parse. Rows showing the same markup share one element
    // (the user-interface thread lays it out right before each paint).
    kit::CMarkupElement* MarkupElement(int item);

private:
    protocol::CDownloadFile* m_file;
    std::array<QString, ItemCount> m_captions;
    QStringList m_lines;
    std::map<int, bool> m_markupItems;
    std::map<int, std::shared_ptr<kit::CMarkupElement>> m_elements;
};

} // namespace dlm::ui
