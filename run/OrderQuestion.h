// A question (or notice) the order's flow puts to the customer, and the
// answers it takes. Whoever answers (the window with its boxes, the
// unattended policy) gets it by a signal and gives the answer back by a call.
#pragma once

#include <QString>
#include <QStringList>

namespace dlm::run {

enum class Answer { Ok, Yes, No, Retry, Close };

struct SQuestion {
    enum class Kind {
        NoOrder,            // the program carries no order: Ok, then the flow ends
        StartFailed,        // the order could not be read: Retry or Close
        UpdateNotice,       // a newer program exists: Ok, the flow goes on
        ListFailed,         // the file list could not be read: Retry or Close
        ListUnusable,       // the file list cannot be used: Ok, then the flow ends
        TargetUnusable,     // the chosen folder cannot be made or used: Ok
        FoundInstallation,  // the folder holds files the download would replace: Yes replaces, No stays
        NotEnoughSpace,     // the folder's disk lacks room: Yes goes on, No chooses another
        DiskFull,           // the files stopped for want of space: Ok
        WriteFailed,        // a file could not be written: Ok
        UnpackFailed,       // archives could not be unpacked: Ok
        FilesFailed,        // files failed for good: Retry plays them again, Close ends
        Success,            // every file is there: Ok, then the flow ends completed
        RunInstallation,    // Yes starts the installers, No ends completed
        InstallerFailed,    // an installer could not be started: Ok, then the flow ends completed
        CancelDownload,     // files are active: Yes stops them and ends, No goes on
    };

    int id = 0;
    Kind kind = Kind::NoOrder;
    // The language table's key of the text, and what fills its "%s".
    QString key;
    QStringList arguments;
    // A second paragraph in words (why a start-up step failed); may be empty.
    QString reason;

    // The text as the customer reads it.
    QString Text() const;
    // Whether it offers a choice at all (Yes/No or Retry/Close).
    bool IsChoice() const;
    // The answer that leaves things as safe as they are.
    Answer SafeAnswer() const;
};

} // namespace dlm::run
