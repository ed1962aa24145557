/*
 * Turns a list of paths into a one-off scan and runs it in a small window that follows its
 * progress. A caller builds the scan with makeFinderItemScan, hands it to the controller with
 * setScan, then calls bindViewToModel to fill and connect the window and startContextualScan to
 * run and show it. From then on a ScanObject reports the scan's changes, and the refresh methods
 * read the scan again and set the widgets. The services provider stands at the other end: it sorts
 * incoming file names and URLs and passes local paths to a callback, without touching a window
 * itself.
 */
#include "app/shell/contextual_scan.h"

#include "app/quarantine/quarantine_window.h"
#include "app/scans/scan_result_texts.h"
#include "app/shell/scan_log.h"
#include "desktop/qt/artwork.h"
#include "desktop/qt/dialog_service.h"
#include "desktop/qt/display_texts.h"
#include "desktop/qt/scan_object.h"
#include "outside/scankit/scan_keys.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLocale>
#include <QScreen>
#include <QVBoxLayout>

namespace tavrel::app {
namespace {

namespace kit = scankit;

// The progress controller works on fractions; the kit counts in percent.
double fractionCompleted(double amountCompleted) {
    // The result goes to the progress controller, whose observer scales it to the bar's 0 to 1000,
    // so a fraction of 0.25 puts the bar at 250.
    return amountCompleted / kit::QDMScanAmountCompletedWhole;
}

using display::dateAndTime;
using display::format;
using display::kDistantFutureBound;
using display::kDistantPastBound;
using display::number;
using display::scanReadNothing;
using display::setSmallFont;
using display::text;
using display::threatsFoundText;

// Closing the window asks the controller first.
class CloseFilter : public QObject {
  public:
    explicit CloseFilter(QDMContextualScanController& controller) : controller_(controller) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Both steps are needed to keep the window: a close event starts out accepted, so without
        // ignore() Qt would hide the window anyway, and returning true keeps the event from the
        // widget's own handler, which could accept it. Other events, and a close that was agreed
        // to, pass on as usual.
        if (event->type() == QEvent::Close && !controller_.windowShouldClose()) {
            event->ignore();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    // A plain reference is enough, as the controller owns this filter and so outlives it.
    QDMContextualScanController& controller_;
};

} // namespace

ScanPtr makeFinderItemScan(const std::vector<std::string>& paths, const ScanPtr& defaultScan) {
    pl::Dictionary coder;
    // The kit's right-click scan serves as the template: it is written into a dictionary and a new
    // client scan is initialised from that, so the changes below are made to the new scan.
    kit::QDMScan::rightClickScan()->encodeWithCoder(coder);
    auto scan = scanclient::ClientScan::create();
    scan->initWithCoder(coder);
    scan->scope().setTransient(true);
    // The configuration is copied by value. Clearing the exclusions on the next line therefore
    // leaves the default scan's own list as it was. Without a default scan, or when it has no
    // configuration, a freshly constructed one is used.
    auto configuration = std::make_shared<kit::QDMScanConfiguration>(
        defaultScan && defaultScan->configuration() ? *defaultScan->configuration()
                                                    : kit::QDMScanConfiguration());
    configuration->setExclusionItems({});
    scan->setConfiguration(std::move(configuration));
    std::size_t index = 0;
    for (const std::string& path : paths) {
        // The rising index puts the items in the order of the paths; contextualScanTitle names the
        // first one, so this order decides the window's title.
        scan->scope().insertObjectInScanItemsAtIndex(
            kit::QDMScanItem::scanItemWithPathEnabled(path, true), index++);
    }
    return scan;
}

// For /a/x.txt, /b and /c the title is "x.txt" and 2 more items: the count leaves out the path
// already named. Two paths take the separate singular text.
QString contextualScanTitle(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return QString();
    }
    const QString quoted =
        QStringLiteral("\"") + QFileInfo(QString::fromStdString(paths.front())).fileName() + "\"";
    if (paths.size() == 1) {
        return quoted;
    }
    const QString more =
        paths.size() == 2 ? text("1 more item") : format("%d more items", paths.size() - 1);
    return format("%@ and %@", quoted.toStdString(), more.toStdString());
}

QDMContextualScanController::QDMContextualScanController(
    QDMQuarantineManagerController& quarantineManager, ContextualScanDesktop desktop)
    : quarantineManager_(quarantineManager), desktop_(std::move(desktop)) {
    buildWindow();
}

QDMContextualScanController::~QDMContextualScanController() {
    // Observation ends first, because the connected lambdas use this object and its labels.
    stopObservingScan();
    if (window_) {
        // Members are destroyed in reverse order, so the filter goes before the window; it is
        // taken off here while both still exist.
        window_->removeEventFilter(closeFilter_.get());
    }
}

void QDMContextualScanController::buildWindow() {
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle(text("Tavrel Anti-Virus"));
    window_->setObjectName(QStringLiteral("QDMContextualDocument"));
    auto* mainLayout = new QHBoxLayout(window_.get());
    icon_ = new QLabel(window_.get());
    icon_->setFixedSize(64, 64);
    mainLayout->addWidget(icon_, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    mainLayout->addLayout(column, 1);

    scanName_ = new QLabel(text("File Manager Item Scan"), window_.get());
    QFont bold = scanName_->font();
    bold.setBold(true);
    scanName_->setFont(bold);
    // Plain text is forced because the title holds file names, which QLabel could otherwise take
    // for rich text when they look like markup.
    scanName_->setTextFormat(Qt::PlainText);
    column->addWidget(scanName_);

    progressBar_ = new QProgressBar(window_.get());
    progressBar_->setTextVisible(false);
    progressBar_->setRange(0, 1000);
    column->addWidget(progressBar_);

    // The list order is the order of the lines in the window. Each entry is the address of a
    // member pointer, so the loop fills the fields themselves; the labels belong to the window as
    // its children.
    for (QLabel** line :
         {&itemsRemaining_, &largeFilename_, &lastScanned_, &threatsFound_, &issuesFound_}) {
        *line = new QLabel(window_.get());
        (*line)->setTextFormat(Qt::PlainText);
        setSmallFont(*line, false);
        column->addWidget(*line);
    }

    auto* buttons = new QHBoxLayout;
    qmImage_ = new QLabel(window_.get());
    qmImage_->setPixmap(artworkNamed(QStringLiteral("virus_warning.png")).pixmap(16, 16));
    qmButton_ = new QPushButton(text("Quarantine Manager"), window_.get());
    logButton_ = new QPushButton(text("Show Log"), window_.get());
    stopButton_ = new QPushButton(text("Stop"), window_.get());
    buttons->addWidget(qmImage_);
    buttons->addWidget(qmButton_);
    buttons->addStretch(1);
    buttons->addWidget(logButton_);
    buttons->addWidget(stopButton_);
    column->addLayout(buttons);
    QObject::connect(qmButton_, &QPushButton::clicked, [this] { openQuarantineManager(); });
    QObject::connect(logButton_, &QPushButton::clicked, [this] { showLog(); });
    QObject::connect(stopButton_, &QPushButton::clicked, [this] { cancelScan(); });
    progressController_.setObserver(
        [this](double progress) { progressBar_->setValue(static_cast<int>(progress * 1000.0)); });
    window_->resize(440, 150);
    closeFilter_ = std::make_unique<CloseFilter>(*this);
    window_->installEventFilter(closeFilter_.get());
}

// Call this before bindViewToModel, startContextualScan or cancelScan, which use the scan without
// checking for null. Observation follows the scan held when it begins.
void QDMContextualScanController::setScan(ScanPtr scan) {
    affinity_.check();
    scan_ = std::move(scan);
    itemsRemainingTransformer_ = scanItemsRemainingTransformer(scan_);
}

// Reads the scan's present state once, while the signals connected here bring the later changes. A
// scope without paths keeps the general name set by buildWindow.
void QDMContextualScanController::bindViewToModel() {
    affinity_.check();
    progressController_.setInProgress(scan_->isRunning());
    progressController_.setRealProgress(fractionCompleted(scan_->amountCompleted()));
    startObservingScan();
    icon_->setPixmap(artworkNamed(QStringLiteral("finderitemscan")).pixmap(64, 64));
    std::vector<std::string> paths;
    for (const auto& item : scan_->scope().scanItems()) {
        paths.push_back(item->path());
    }
    if (!paths.empty()) {
        scanName_->setText(contextualScanTitle(paths));
    }
    refreshThreatsField();
    refreshProgressSummary();
    updateQuarantineManagerButtonState();
}

void QDMContextualScanController::startObservingScan() {
    // A second bindViewToModel refreshes the fields but keeps the existing ScanObject and its
    // connections.
    if (observing_) {
        return;
    }
    observing_ = true;
    scanObject_ = std::make_unique<ScanObject>(scan_);
    ScanObject* object = scanObject_.get();
    // The lambdas have no context object, so these connections last as long as the ScanObject;
    // deleting it in stopObservingScan is what cuts them.
    QObject::connect(object, &ScanObject::amountCompletedChanged,
                     [this](const QVariant&, const QVariant& value) {
                         progressController_.setRealProgress(fractionCompleted(value.toDouble()));
                         refreshProgressSummary();
                     });
    for (auto signal : {&ScanObject::isRunningChanged, &ScanObject::executionStateChanged}) {
        QObject::connect(object, signal, [this](const QVariant&, const QVariant&) {
            progressController_.setInProgress(scan_->isRunning());
            refreshThreatsField();
            refreshProgressSummary();
        });
    }
    for (auto signal : {&ScanObject::largeFileChanged, &ScanObject::filesRemainingChanged,
                        &ScanObject::largeFileNameChanged}) {
        QObject::connect(object, signal,
                         [this](const QVariant&, const QVariant&) { refreshProgressSummary(); });
    }
    for (auto signal : {&ScanObject::threatsChanged, &ScanObject::errorsChanged,
                        &ScanObject::filesScannedChanged}) {
        QObject::connect(object, signal,
                         [this](const QVariant&, const QVariant&) { refreshThreatsField(); });
    }
    QObject::connect(object, &ScanObject::lastScannedChanged,
                     [this](const QVariant&, const QVariant&) { refreshProgressSummary(); });
}

void QDMContextualScanController::stopObservingScan() {
    scanObject_.reset();
    observing_ = false;
}

bool QDMContextualScanController::startContextualScan() {
    affinity_.check();
    // Set ahead of the start, so that the scan already carries the flag when it begins.
    scan_->setTerminateOnClientExit(true);
    if (!scan_->startAsRoot(true)) {
        return false;
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    return true;
}

// A null point, (0, 0), asks for the first position; the caller passes each answer into the next
// call. With an available area of 1920 by 1200 at the origin, the first window goes to (640, 200)
// and the answer is (662, 222). Without a screen the window goes to (0, 0).
QPoint QDMContextualScanController::cascadeContextualScanWindowToPoint(QPoint point) {
    affinity_.check();
    // The first window opens at the top left of the screen's middle third; each later one below
    // and to the right of the last.
    if (point.isNull()) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            point = area.topLeft() + QPoint(area.width() / 3, area.height() / 6);
        }
    }
    window_->move(point);
    return point + QPoint(22, 22);
}

bool QDMContextualScanController::windowShouldClose() {
    affinity_.check();
    if (scan_ && scan_->isRunning()) {
        AlertSpec alert;
        alert.title = text("File manager item scan still running");
        alert.informativeText =
            format("%@", localizedString(
                             "Items from the file manager are still being scanned. Do you wish to "
                             "stop the scan and close the window, or let the scan "
                             "continue?"));
        alert.defaultButton = text("Stop");
        alert.alternateButton = text("Continue");
        // Only the Stop button goes on to close; any other result leaves both the window and the
        // scan alone.
        if (DialogService::shared().runModal(alert).button != AlertReturn::Default) {
            return false;
        }
        cancelScan();
    }
    // Reached for a scan that was just cancelled as well as for one not running. Changes the scan
    // still reports after this no longer reach the window.
    stopObservingScan();
    progressController_.setInProgress(false);
    return true;
}

void QDMContextualScanController::cancelScan() {
    affinity_.check();
    scan_->cancel();
    // Records that a stop was requested, not that the scan has ended; the window learns of the end
    // through the execution state.
    cancelled_ = true;
}

void QDMContextualScanController::openQuarantineManager() {
    affinity_.check();
    quarantineManager_.showWindow();
}

void QDMContextualScanController::showLog() {
    affinity_.check();
    openScanLog(scan_ ? scan_->lastLog() : std::nullopt, desktop_.openUrl);
}

void QDMContextualScanController::refreshThreatsField() {
    affinity_.check();
    const std::uint64_t count = scan_->threats();
    threatsFound_->setText(threatsFoundText(count));
    setSmallFont(threatsFound_, count >= 1);
    // With nothing read, a threat count says nothing about the files, so the line is hidden.
    threatsFound_->setVisible(!scanReadNothing(*scan_));
    issuesFound_->setText(text("Issues detected"));
    setSmallFont(issuesFound_, true);
    issuesFound_->setVisible(scan_->errors() >= 1);
}

// Each state sets just the widgets it cares about, and the rest keep what an earlier state gave
// them. A new state must therefore undo whatever it does not want to inherit.
void QDMContextualScanController::refreshProgressSummary() {
    affinity_.check();
    const std::uint32_t state = scan_->executionState();
    const std::uint64_t remaining = scan_->filesRemaining();
    switch (state) {
    case kit::QDMScanExecutionStateIdle:
        progressBar_->setVisible(false);
        itemsRemaining_->setVisible(false);
        largeFilename_->setVisible(false);
        lastScanned_->setText(lastScannedDisplayText());
        lastScanned_->setVisible(true);
        logButton_->setVisible(true);
        stopButton_->setEnabled(false);
        // The button's visibility comes before the call below, which shows the warning image only
        // beside a button that is not hidden.
        qmButton_->setVisible(scan_->threats() >= 1);
        updateQuarantineManagerButtonState();
        return;
    case kit::QDMScanExecutionStateCounting:
        progressBar_->setVisible(true);
        // A range of 0 to 0 makes QProgressBar show a busy indicator, since no total is known
        // while items are being counted.
        progressBar_->setRange(0, 0);
        stopButton_->setEnabled(true);
        qmButton_->setVisible(false);
        qmImage_->setVisible(false);
        logButton_->setVisible(false);
        itemsRemaining_->setVisible(true);
        itemsRemaining_->setText(remaining == 0 ? text("Calculating...")
                                                : format("Counting Items: %@", number(remaining)));
        return;
    case kit::QDMScanExecutionStateScanning:
    case kit::QDMScanExecutionStateScanning + 1: {
        progressBar_->setVisible(true);
        // Restores the measured range, which counting had replaced with the busy indicator.
        progressBar_->setRange(0, 1000);
        stopButton_->setEnabled(true);
        lastScanned_->setVisible(false);
        // Both the flag and a name are required; otherwise the line is hidden and its old text
        // cleared, so that no earlier file's name lingers.
        const bool large = scan_->largeFile() == 1 && !scan_->largeFileName().empty();
        largeFilename_->setVisible(large);
        largeFilename_->setText(large ? QString::fromStdString(scan_->largeFileName()) : QString());
        itemsRemaining_->setVisible(true);
        itemsRemaining_->setText(format("Items remaining: %@", number(remaining)));
        return;
    }
    default:
        progressBar_->setRange(0, 1000);
        stopButton_->setEnabled(true);
        return;
    }
}

QString QDMContextualScanController::lastScannedDisplayText() const {
    affinity_.check();
    // The text for a stopped scan takes precedence over the date.
    if (const QString stopped = display::scanStoppedText(*scan_); !stopped.isEmpty()) {
        return stopped;
    }
    const auto last = scan_->lastScanned();
    // A missing date, or one outside the two bounds, gives an empty line instead of a meaningless
    // date. The bounds are compared in seconds since the reference date, whereas the display uses
    // Unix time in milliseconds: 1.5 seconds become 1500.
    if (!last || last->secondsSinceReferenceDate < kDistantPastBound ||
        last->secondsSinceReferenceDate > kDistantFutureBound) {
        return QString();
    }
    return format("Last scanned: %@", dateAndTime(QDateTime::fromMSecsSinceEpoch(
                                          static_cast<qint64>(last->unixTime() * 1000.0))));
}

// isHidden() is asked rather than !isVisible(), because a child counts as not visible until its
// window is shown, and bindViewToModel can run before that. Call this after changing the button's
// visibility.
void QDMContextualScanController::updateQuarantineManagerButtonState() {
    affinity_.check();
    // The image marks the button, which only a scan that found threats shows.
    qmImage_->setVisible(!qmButton_->isHidden() && (quarantineManager_.hasThreatsAndIssues() ||
                                                    quarantineManager_.hasThreats()));
}

void QDMServicesProvider::scanFilesUserData(const std::vector<std::string>& fileNames,
                                            const QUrl& url) {
    affinity_.check();
    // File names win, and a URL given with them is ignored. With no names and an empty or invalid
    // URL nothing happens, not even an alert.
    if (!fileNames.empty()) {
        scanFiles(fileNames);
    } else if (url.isValid() && !url.isEmpty()) {
        if (url.isLocalFile()) {
            scanUrl(url);
        } else {
            badUrlError();
        }
    }
}

void QDMServicesProvider::scanFiles(const std::vector<std::string>& paths) {
    affinity_.check();
    openFiles_(paths);
}

void QDMServicesProvider::scanUrl(const QUrl& url) {
    affinity_.check();
    if (!url.isLocalFile() || url.toLocalFile().isEmpty()) {
        badUrlError();
        return;
    }
    openFiles_({url.toLocalFile().toStdString()});
}

void QDMServicesProvider::badUrlError() {
    affinity_.check();
    AlertSpec alert;
    alert.title = text("Cannot scan remote URLs");
    alert.informativeText = text("Only file:// URLs may be scanned");
    DialogService::shared().runModal(alert);
}

} // namespace tavrel::app
