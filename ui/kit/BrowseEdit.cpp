/*
 * Turns a line edit and a "..." tool button into one directory-picking widget. The button runs a
 * replaceable chooser; by default that is a modal folder dialog from MakeFolderDialog, opened
 * where StartFolder says. A folder that is picked is written into the field, which fires
 * textChanged and then Browsed; a cancelled pick changes nothing. The event filter on the line
 * edit turns a plain Enter into Submitted. The widget passes its focus to the line edit, so
 * focusing the widget puts the caret in the field.
 */
#include "ui/kit/BrowseEdit.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QToolButton>

namespace dlm::ui::kit {

namespace {

// The folder itself when it exists, else its nearest existing parent; empty
// when only the root (or nothing) is left.
QString ExistingFolderOf(const QString& path)
{
    // Only absolute paths count. A relative text (and one that is all blanks) gives no folder, so
    // the dialog does not start somewhere that depends on the process's working directory.
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty() || QDir::isRelativePath(trimmed))
        return {};
    // cleanPath drops repeated separators and "." or ".." parts before the walk starts, so going
    // up one level means dropping exactly one name.
    QString folder = QDir::cleanPath(trimmed);
    // Walks up one level per pass. For "/home/u/new/sub" where only "/home/u" exists, this tests
    // ".../sub", then ".../new", then returns "/home/u". Reaching the root ends the walk with an
    // empty result.
    while (!folder.isEmpty() && !QDir(folder).isRoot()) {
        if (QFileInfo(folder).isDir())
            return folder;
        const QString parent = QFileInfo(folder).path();
        // When the parent comes back unchanged the walk can go no further, so it stops instead of
        // looping forever.
        if (parent == folder)
            break;
        folder = parent;
    }
    return {};
}

// Room a window manager's title bar takes beside the text: icon and buttons.
constexpr int TitleBarExtras = 140;

} // namespace

// The line edit gets stretch 1, so it takes all width beyond the button's. Without margins and
// with a 2 px gap, the pair lines up with plain edits in the same column.
CBrowseEdit::CBrowseEdit(QWidget* parent)
    : QWidget(parent), m_edit(new QLineEdit(this)), m_button(new QToolButton(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_edit, 1);
    layout->addWidget(m_button);
    m_button->setText(QStringLiteral("..."));
    // Tab focus only: a mouse click on the button does not take focus away from the field.
    m_button->setFocusPolicy(Qt::TabFocus);
    setFocusProxy(m_edit);
    // The filter is installed on the line edit, so the Enter key is seen before the edit handles
    // it.
    m_edit->installEventFilter(this);
    // The default chooser shows the dialog modally. It returns the first selected path only when
    // the dialog was accepted and something is selected; otherwise it returns an empty string,
    // which Browse reads as cancelled.
    m_chooser = [](QWidget* owner, const QString& title, const QString& start) {
        const auto dialog = MakeFolderDialog(owner, title, start);
        return dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty() ? dialog->selectedFiles().first()
                                                                                        : QString();
    };
    connect(m_button, &QToolButton::clicked, this, &CBrowseEdit::Browse);
    // Signal-to-signal connection: every text change in the edit, typed or set by code, is
    // re-emitted by this widget.
    connect(m_edit, &QLineEdit::textChanged, this, &CBrowseEdit::textChanged);
}

QString CBrowseEdit::text() const { return m_edit->text(); }

void CBrowseEdit::setText(const QString& text) { m_edit->setText(text); }

void CBrowseEdit::SetDialogTitle(const QString& title)
{
    m_title = title;
    m_button->setAccessibleName(title);
    // Escaped because a tooltip that looks like rich text would be rendered as markup; a title
    // with "<" shows as written.
    m_button->setToolTip(title.toHtmlEscaped());
}

void CBrowseEdit::SetFolderChooser(FolderChooser chooser)
{
    // An empty function is ignored and the current chooser stays, so m_chooser can always be
    // called.
    if (chooser)
        m_chooser = std::move(chooser);
}

QString CBrowseEdit::StartFolder() const
{
    // The field's own text wins. The initial folder is used only when the field names nothing that
    // exists up to a non-root ancestor; the home folder is the last resort.
    QString start = ExistingFolderOf(m_edit->text());
    if (start.isEmpty())
        start = ExistingFolderOf(m_initialFolder);
    return start.isEmpty() ? QDir::homePath() : start;
}

std::unique_ptr<QFileDialog> CBrowseEdit::MakeFolderDialog(QWidget* parent, const QString& title,
                                                           const QString& startFolder)
{
    auto dialog = std::make_unique<QFileDialog>(parent, title, startFolder);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    // A long title is cut by the window manager; the dialog grows to show it,
    // as far as the screen lets it.
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(std::max(titleFont.pointSizeF(), 10.0));
    // Wanted width is the title's width in a bold font of at least 10 points plus TitleBarExtras.
    // For a title 400 px wide that is 540.
    const int wanted = QFontMetrics(titleFont).horizontalAdvance(title) + TitleBarExtras;
    QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    // Without a screen the room equals the wanted width, so the clamp that follows has no effect.
    const int room = screen ? screen->availableGeometry().width() : wanted;
    const QSize size = dialog->sizeHint();
    // Never narrower than the dialog's own size hint, never wider for the title than the screen.
    // With a hint of 600 the dialog stays 600 wide; with a hint of 450, 540 wide; on a 500 px
    // screen, max(450, 500) = 500. The height stays as hinted.
    dialog->resize(std::max(size.width(), std::min(wanted, room)), size.height());
    return dialog;
}

void CBrowseEdit::Browse()
{
    // StartFolder is worked out at the moment of the click, so it follows whatever the field holds
    // then.
    const QString chosen = m_chooser(this, m_title, StartFolder());
    if (chosen.isEmpty())
        return;
    // Setting the text first fires textChanged, and only then Browsed, so listeners of Browsed see
    // the field already updated.
    m_edit->setText(chosen);
    emit Browsed(chosen);
}

bool CBrowseEdit::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_edit && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Only the keypad modifier is allowed, so both the main Return key and the keypad Enter
        // submit. Shift+Enter, Ctrl+Enter and similar go on to the edit.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && !(key->modifiers() & ~(Qt::KeypadModifier))) {
            emit Submitted();
            // Returning true consumes the key: the edit never sees it, and it does not reach a
            // default button of the dialog around this widget.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace dlm::ui::kit
