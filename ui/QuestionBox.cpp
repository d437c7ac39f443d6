/*
 * Puts a flow question to the customer in a non-modal message box. LookOf picks icon, buttons and
 * default button from the question's kind; OpenQuestionBox builds the box, relabels the free-space
 * question's buttons and opens it without a nested event loop. When the box finishes, its result
 * goes through AnswerOf to the caller's callback, and the box then deletes itself.
 */
#include "ui/QuestionBox.h"

#include "core/LanguageTable.h"
#include "ui/MessageBox.h"

#include <QMessageBox>
#include <QPushButton>

namespace dlm::ui {

namespace {

using Kind = run::SQuestion::Kind;

// How one kind of question looks; NoButton as the default button means none is set and QMessageBox
// keeps its own choice.
struct SBoxLook {
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton;
};

SBoxLook LookOf(Kind kind)
{
    switch (kind) {
    case Kind::StartFailed:
    case Kind::ListFailed: return {QMessageBox::Critical, QMessageBox::Retry | QMessageBox::Close, QMessageBox::Retry};
    case Kind::FilesFailed: return {QMessageBox::Warning, QMessageBox::Retry | QMessageBox::Close, QMessageBox::Retry};
    case Kind::NoOrder:
    case Kind::ListUnusable:
    case Kind::WriteFailed:
    case Kind::UnpackFailed: return {QMessageBox::Critical, QMessageBox::Ok, QMessageBox::NoButton};
    case Kind::UpdateNotice:
    case Kind::TargetUnusable:
    case Kind::DiskFull:
    case Kind::Success:
    case Kind::InstallerFailed: return {QMessageBox::Information, QMessageBox::Ok, QMessageBox::NoButton};
    case Kind::FoundInstallation: return {QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton};
    case Kind::RunInstallation: return {QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes};
    case Kind::CancelDownload: return {QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No};
    case Kind::NotEnoughSpace: return {QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No, QMessageBox::No};
    }
    // A kind not handled above gets a plain information box with Ok.
    return {QMessageBox::Information, QMessageBox::Ok, QMessageBox::NoButton};
}

// The finished() result is the standard button pressed; any other code, such as from a box closed
// without one of its buttons, gets the question's safe answer.
run::Answer AnswerOf(int button, const run::SQuestion& question)
{
    switch (button) {
    case QMessageBox::Ok: return run::Answer::Ok;
    case QMessageBox::Yes: return run::Answer::Yes;
    case QMessageBox::No: return run::Answer::No;
    case QMessageBox::Retry: return run::Answer::Retry;
    case QMessageBox::Close: return run::Answer::Close;
    default: return question.SafeAnswer();
    }
}

} // namespace

QMessageBox* OpenQuestionBox(QWidget* parent, const run::SQuestion& question, std::function<void(run::Answer)> answered)
{
    const SBoxLook look = LookOf(question.kind);
    auto* box = new QMessageBox(look.icon, QString::fromLatin1(MessageBoxCaption), question.Text(), look.buttons, parent);
    PrepareMessageBox(*box, question.key);
    if (look.defaultButton != QMessageBox::NoButton)
        box->setDefaultButton(look.defaultButton);
    if (question.kind == Kind::NotEnoughSpace) {
        // The buttons say what they do; Escape and Enter keep the safe choice.
        box->button(QMessageBox::Yes)->setText(core::GetText(QStringLiteral("T_PageProductInfo_btnDownloadAnyway")));
        box->button(QMessageBox::No)->setText(core::GetText(QStringLiteral("T_PageProductInfo_btnChooseOtherDirectory")));
        box->setEscapeButton(QMessageBox::No);
    }
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The lambda keeps its own copy of the question, so the caller's object may be gone before the
    // box closes; the box as context ends the connection with it.
    QObject::connect(box, &QMessageBox::finished, box, [question, answered = std::move(answered)](int result) {
        answered(AnswerOf(result, question));
    });
    box->open();
    return box;
}

} // namespace dlm::ui
