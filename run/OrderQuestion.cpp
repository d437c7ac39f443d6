/*
 * Builds a question's shown text from the language table and its reason, and sorts its kinds by
 * whether they offer a choice and by which answer leaves things as they are.
 */
#include "run/OrderQuestion.h"

#include "core/LanguageTable.h"

namespace dlm::run {

QString SQuestion::Text() const
{
    // Without arguments the key's plain text is used; otherwise the table fills its "%s" places.
    QString text = arguments.isEmpty() ? core::GetText(key) : core::GetFormattedText(key, arguments);
    // The reason becomes a second paragraph with its first letter raised and a full stop added
    // when missing, so "could not connect" reads "Could not connect.".
    if (!reason.isEmpty())
        text += QStringLiteral("\n\n") + reason.left(1).toUpper() + reason.mid(1)
                + (reason.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral("."));
    return text;
}

bool SQuestion::IsChoice() const
{
    switch (kind) {
    case Kind::StartFailed:
    case Kind::ListFailed:
    case Kind::FoundInstallation:
    case Kind::NotEnoughSpace:
    case Kind::FilesFailed:
    case Kind::RunInstallation:
    case Kind::CancelDownload: return true;
    default: return false;
    }
}

// The Retry/Close kinds fall back to Close and the Yes/No kinds to No; notices and other
// one-answer kinds take Ok.
Answer SQuestion::SafeAnswer() const
{
    switch (kind) {
    case Kind::StartFailed:
    case Kind::ListFailed:
    case Kind::FilesFailed: return Answer::Close;
    case Kind::FoundInstallation:
    case Kind::NotEnoughSpace:
    case Kind::RunInstallation:
    case Kind::CancelDownload: return Answer::No;
    default: return Answer::Ok;
    }
}

} // namespace dlm::run
