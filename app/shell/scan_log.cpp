#include "app/shell/scan_log.h"

#include "app/common/log_file.h"
#include "app/common/qt/dialog_service.h"
#include "app/common/qt/display_texts.h"

#include <QDesktopServices>
#include <sys/stat.h>

namespace tavrel::app {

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
        QDesktopServices::openUrl(url);
    }
}

} // namespace tavrel::app
