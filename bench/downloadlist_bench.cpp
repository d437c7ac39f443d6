// One refresh of a 200-file download list, with every row changing its
// transferred bytes and its progress bar, and the repaint that follows.
// Prints the median and the slowest of 200 refreshes. Goal: under 5 ms.
#include "core/LanguageTable.h"
#include "protocol/DownloadFile.h"
#include "ui/downloadlist/DownloadListModel.h"
#include "ui/downloadlist/DownloadListView.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char* argv[])
{
    // Without a display the view is drawn offscreen; a QT_QPA_PLATFORM the caller already set is
    // kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    dlm::core::CLanguageTable::instance().LoadLanguage(dlm::core::LanguageEnglish);

    dlm::protocol::CDownloadInstructions document;
    // 200 files of 64 MiB each (64LL << 20), named file001.bin to file200.bin by the zero-padded
    // arg.
    for (int i = 1; i <= 200; ++i) {
        auto file = std::make_unique<dlm::protocol::CDownloadFile>();
        file->Id = i;
        file->Name = QStringLiteral("file%1.bin").arg(i, 3, 10, QLatin1Char('0'));
        file->FileSize = 64LL << 20;
        document.Files.Add(std::move(file));
    }
    dlm::ui::CDownloadListModel model;
    model.BuildRows(document);
    dlm::ui::CDownloadListView view;
    view.SetListModel(&model);
    view.resize(480, 400);
    view.show();
    // Handles the show before timing starts, so that the timed rounds do not also carry it.
    QApplication::processEvents();

    std::vector<double> refresh, total;
    for (int round = 0; round < 200; ++round) {
        for (const auto& file : model.files()) {
            // In rounds 49, 99, 149 and 199 every file switches to the unzipping step, so some
            // refreshes also meet a step change.
            file->ProcessingStep = round % 50 == 49 ? dlm::protocol::StepUnzipping : dlm::protocol::StepDownloading;
            // After 200 rounds each file has 60,000,000 of its 67,108,864 bytes, so Percent peaks
            // near 89.4 and the cap at 100 never applies.
            file->BytesDone += 300000;
            file->Percent = std::min(100.0, double(file->BytesDone) * 100.0 / double(file->FileSize));
        }
        QElapsedTimer timer;
        // One timer serves both samples: refresh holds the model update alone, total the update
        // plus a synchronous repaint of the viewport.
        timer.start();
        model.RefreshStatus();
        refresh.push_back(double(timer.nsecsElapsed()) / 1e6);
        view.viewport()->repaint();
        total.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    // The samples are taken by value, so sorting leaves the caller's vectors as they are; with 200
    // samples the median is element 100.
    const auto report = [](const char* what, std::vector<double> values) {
        std::sort(values.begin(), values.end());
        std::printf("%-40s median %.2f ms, slowest %.2f ms (goal < 5)\n", what, values[values.size() / 2], values.back());
    };
    report("refresh of 200 rows:", refresh);
    report("refresh and repaint of 200 rows:", total);
    return 0;
}
