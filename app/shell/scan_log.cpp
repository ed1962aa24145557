/*
 * Finds the file behind a scan's last log, tests it, and passes it either to the caller's opener
 * or to xdg-open. The outcome of xdg-open arrives later through the process's signals, so
 * openScanLog returns before it is known.
 */
#include "app/shell/scan_log.h"

#include "desktop/common/log_file.h"
#include "desktop/qt/dialog_service.h"
#include "desktop/qt/display_texts.h"

#include <QProcess>
#include <sys/stat.h>

namespace tavrel::app {
namespace {

// The desktop's opener for files (xdg-open) gets the log. It is waited for without blocking: a
// desktop with no program for text files answers with a failure, and then the person learns
// that nothing opened and where the log is.
void openWithDesktopHandler(const QString& path) {
    // The process outlives this call and has no parent, so each way it can end schedules its
    // deletion: the failure handler or the successful finish.
    auto* opener = new QProcess;
    opener->setProgram(QStringLiteral("xdg-open"));
    opener->setArguments({path});
    opener->setStandardOutputFile(QProcess::nullDevice());
    const auto failed = [opener, path] {
        opener->deleteLater();
        AlertSpec alert;
        alert.title = display::text("Error opening log file");
        alert.informativeText = display::format(
            "No program on this computer could open the log file. It is at %@", path.toStdString());
        alert.defaultButton = display::text("Continue");
        DialogService::shared().runModal(alert);
    };
    QObject::connect(opener, &QProcess::errorOccurred,
                     [opener, failed](QProcess::ProcessError error) {
                         // A process that starts and then crashes reports an error here and also
                         // finishes. Only a failed start, which has no finish, is handled here, so
                         // the alert comes once.
                         if (error == QProcess::FailedToStart) {
                             failed();
                         }
                     });
    QObject::connect(opener, &QProcess::finished,
                     [opener, failed](int exitCode, QProcess::ExitStatus status) {
                         if (status == QProcess::NormalExit && exitCode == 0) {
                             opener->deleteLater();
                             return;
                         }
                         failed();
                     });
    opener->start();
}

} // namespace

void openScanLog(const std::optional<std::string>& lastLog,
                 const std::function<void(const QUrl&)>& openUrl) {
    std::string path;
    if (lastLog) {
        const QUrl url(QString::fromStdString(*lastLog));
        path = url.isLocalFile() ? url.toLocalFile().toStdString() : *lastLog;
    }
    if (!isOpenableLogFile(path)) {
        AlertSpec alert;
        alert.title = display::text("Error opening log file");
        alert.informativeText = display::text("No log file to show for this scan");
        alert.defaultButton = display::text("Continue");
        DialogService::shared().runModal(alert);
        return;
    }
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
    if (openUrl) {
        openUrl(url);
    } else {
        openWithDesktopHandler(url.toLocalFile());
    }
}

} // namespace tavrel::app
