/*
 * Draws one scan's row in the scan list and keeps it in step with the scan. KVQScanView paints the
 * background and turns mouse events into callbacks, while KVQScanViewController fills the row with
 * labels, a progress bar and buttons. Changes come in two ways: the scan's own key changes go
 * through scanChanged, which refreshes only the parts that key affects, and the manager's update
 * notification for this scan runs refreshAll. Button presses go the other way, through scanAction
 * to the manager, the scan or the destructive-scan alert. loadView has to run before any refresh
 * method, since most of them use the labels without checking that they exist.
 */
#include "app/scans/scan_panel.h"

#include "app/scans/scan_result_texts.h"
#include "desktop/common/text_lookup.h"
#include "desktop/qt/artwork.h"
#include "desktop/qt/display_texts.h"
#include "desktop/qt/object_thread.h"
#include "desktop/qt/scan_names.h"
#include "outside/scankit/scan_keys.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

namespace tavrel::app {
namespace {

namespace kit = scankit;

using display::dateAndTime;
using display::format;
using display::kDistantFutureBound;
using display::kDistantPastBound;
using display::number;
using display::scanReadNothing;
using display::scanStoppedText;
using display::setSmallFont;
using display::text;
using display::threatsFoundText;

QLabel* makeLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    setSmallFont(label, false);
    return label;
}

} // namespace

// The height is fixed, so every row is equally tall whatever its labels show. With automatic
// filling off, paintEvent alone decides the background.
KVQScanView::KVQScanView(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kKVQScanViewPanelHeight);
    setAutoFillBackground(false);
}

void KVQScanView::setSelected(bool selected) {
    checkObjectThread(*this);
    selected_ = selected;
    update();
}

void KVQScanView::setPanelEnabled(bool enabled) {
    checkObjectThread(*this);
    enabled_ = enabled;
    update();
}

void KVQScanView::setOpaque(bool opaque) {
    checkObjectThread(*this);
    opaque_ = opaque;
    update();
}

// Selection wins over opacity. A row that is neither selected nor opaque paints nothing, so
// whatever lies behind it shows through.
void KVQScanView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPalette& colours = palette();
    if (selected_) {
        // The strong highlight needs an enabled panel, an active window and a list that reports
        // focus. If one is missing, or no listHasFocus callback is set, the row gets the paler
        // inactive colour but still reads as selected.
        const bool strong = enabled_ && isActiveWindow() && listHasFocus && listHasFocus();
        painter.fillRect(
            rect(), strong ? colours.color(QPalette::Active, QPalette::Highlight)
                           : colours.color(QPalette::Inactive, QPalette::Highlight).lighter(130));
    } else if (opaque_) {
        painter.fillRect(rect(), Qt::white);
    }
}

void KVQScanView::mousePressEvent(QMouseEvent* event) {
    if (!enabled_) {
        return;
    }
    // A right press is reported at once, on the press, and returns before the focus change below,
    // so it leaves keyboard focus where it was.
    if (event->button() == Qt::RightButton) {
        if (rightClicked) {
            rightClicked(this, event->position().toPoint());
        }
        return;
    }
    // Focus goes to the parent rather than to this row, so that key presses after a click reach
    // the widget holding the rows.
    if (parentWidget() != nullptr) {
        parentWidget()->setFocus(Qt::MouseFocusReason);
    }
}

// A click counts on release, and only inside the row: pressing, dragging off and letting go does
// nothing. The modifiers are passed on so the receiver can tell a plain click from one with Shift
// or Control held.
void KVQScanView::mouseReleaseEvent(QMouseEvent* event) {
    if (!enabled_ || event->button() != Qt::LeftButton ||
        !rect().contains(event->position().toPoint())) {
        return;
    }
    if (clicked) {
        clicked(this, event->modifiers());
    }
}

// Qt delivers a double click as press, release, double click, release, so clicked runs both before
// and after doubleClicked. Handlers of clicked must tolerate the repetition.
void KVQScanView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (enabled_ && event->button() == Qt::LeftButton && doubleClicked) {
        doubleClicked(this);
    }
}

KVQScanViewController::KVQScanViewController(ScanPtr scan, KVQScanManager& manager,
                                             QDMScanDestructiveAlert& alert)
    : scan_(std::move(scan)), manager_(manager), alert_(alert) {}

// The observers' callbacks capture this controller, so they are dropped before its members go
// away.
KVQScanViewController::~KVQScanViewController() {
    stopObservingScan();
}

bool KVQScanViewController::isSystemScan() const {
    return scan_->group() == kit::QDMScanGroupSystem;
}

// Builds the row in a fixed order: widgets, layout, connections, a first refreshAll, then the
// observers. Observing starts last because scanChanged and refreshAll use the widgets made here.
void KVQScanViewController::loadView() {
    affinity_.check();
    view_ = new KVQScanView();
    icon_ = new QLabel(view_);
    icon_->setFixedSize(48, 48);
    name_ = new QLabel(view_);
    QFont nameFont = QApplication::font();
    nameFont.setBold(true);
    name_->setFont(nameFont);
    scope_ = makeLabel(view_);
    // The label shows file paths, which may contain characters that look like markup. Plain text
    // keeps Qt from interpreting them as rich text.
    scope_->setTextFormat(Qt::PlainText);
    lastScanned_ = makeLabel(view_);
    progress_ = new QProgressBar(view_);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(12);
    threats_ = makeLabel(view_);
    issues_ = makeLabel(view_);
    filesRemaining_ = makeLabel(view_);
    fileName_ = makeLabel(view_);
    nextScheduled_ = makeLabel(view_);
    action_ = new QPushButton(view_);
    settings_ = new QPushButton(view_);
    settings_->setIcon(view_->style()->standardIcon(QStyle::SP_FileDialogDetailedView));

    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(name_);
    texts->addWidget(scope_);
    // The last-run text and the progress bar share one span; only one shows at a time.
    auto* progressRow = new QHBoxLayout();
    progressRow->addWidget(lastScanned_, 1);
    progressRow->addWidget(progress_, 1);
    texts->addLayout(progressRow);
    texts->addWidget(filesRemaining_);
    texts->addWidget(fileName_);
    texts->addWidget(nextScheduled_);
    texts->addStretch(1);
    auto* results = new QVBoxLayout();
    results->addWidget(threats_, 0, Qt::AlignRight);
    results->addWidget(issues_, 0, Qt::AlignRight);
    results->addStretch(1);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(settings_);
    buttons->addWidget(action_);
    results->addLayout(buttons);
    auto* layout = new QHBoxLayout(view_);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->addWidget(icon_, 0, Qt::AlignTop);
    layout->addLayout(texts, 1);
    layout->addLayout(results);

    action_->setVisible(!isSystemScan());
    // The view is the connection's context object, so the connection ends when the view is
    // destroyed.
    QObject::connect(action_, &QPushButton::clicked, view_, [this] { scanAction(); });
    QObject::connect(settings_, &QPushButton::clicked, view_, [this] {
        if (showSettings) {
            showSettings(*this);
        }
    });
    // The description joins a fixed tag and the scan's name: for a scan named "Documents" it reads
    // "[play]Documents" here and "[optn]Documents" on the settings button.
    action_->setAccessibleDescription(format("[%@]%@", "play", scan_->name()));
    settings_->setAccessibleDescription(format("[%@]%@", "optn", scan_->name()));
    settings_->setVisible(false);
    refreshAll();
    startObservingScan();
}

void KVQScanViewController::unloadView() {
    affinity_.check();
    stopObservingScan();
}

void KVQScanViewController::refreshAll() {
    affinity_.check();
    refreshScanIcon();
    refreshName();
    refreshScopeLabel();
    refreshThreatsField();
    refreshProgressSummary();
    refreshNextScheduledScan();
    updateActionButtonEnabled();
}

void KVQScanViewController::startObservingScan() {
    observing_ = scan_->addObserver(
        "", [this](std::string_view key, const pl::Value&, const pl::Value&) { scanChanged(key); });
    // Registered with the manager as the object, and the identifier is compared as well, because
    // the manager posts this notification for each of its scans and a row should redraw only for
    // its own.
    updates_ = notify::LocalNotificationCenter::defaultCenter().addObserver(
        std::string(kKVQScanUpdatedNotification), &manager_,
        [this](const notify::LocalNotification& notification) {
            const auto found = notification.userInfo.find(kScanObjectKey);
            if (found != notification.userInfo.end() &&
                found->second.stringOr("") == scan_->identifier()) {
                refreshAll();
            }
        });
}

// Replaces both registrations with empty ones. unloadView and the destructor both call this, and a
// second call changes nothing.
void KVQScanViewController::stopObservingScan() {
    observing_ = {};
    updates_ = {};
}

// Maps a changed key to the smallest refresh that covers it; a key without a branch is ignored.
// Schedule and scope have no branch, so the icon, the scope label and the next-run text follow
// such changes through refreshAll when the manager announces an update.
void KVQScanViewController::scanChanged(std::string_view key) {
    if (view_ == nullptr) {
        return;
    }
    if (key == kit::QDMScanNameKey) {
        refreshName();
    } else if (key == kit::QDMScanAmountCompletedKey) {
        progress_->setValue(static_cast<int>(scan_->amountCompleted()));
        refreshProgressSummary();
    } else if (key == kit::QDMScanIsRunningKey || key == kit::QDMScanFilesRemainingKey) {
        refreshThreatsField();
        refreshProgressSummary();
    } else if (key == kit::QDMScanLargeFileKey || key == kit::QDMScanLargeFileNameKey ||
               key == kit::QDMScanStartedByPIDKey || key == kit::QDMScanLastScannedKey) {
        refreshProgressSummary();
    } else if (key == kit::QDMScanThreatsKey || key == scanclient::kThreatIDsCountKey ||
               key == kit::QDMScanErrorsKey) {
        refreshThreatsField();
    } else if (key == scanclient::kStopReasonKey) {
        refreshThreatsField();
        refreshProgressSummary();
    } else if (key == kit::QDMScanExecutionStateKey) {
        // Posted with this controller as the object, before its own labels are refreshed. An
        // observer that needs the new state should read it from the scan, not from the row's
        // texts.
        notify::LocalNotificationCenter::defaultCenter().post(
            std::string(kKVQScanExecutionStateChangedNotification), this);
        refreshThreatsField();
        refreshProgressSummary();
    }
}

// The value is kept even while there is no view, because enableActionButton combines it with the
// scan's scope.
void KVQScanViewController::setEnabled(bool enabled) {
    affinity_.check();
    enabled_ = enabled;
    if (view_ != nullptr) {
        view_->setPanelEnabled(enabled);
        settings_->setEnabled(enabled);
        updateActionButtonEnabled();
    }
}

bool KVQScanViewController::enableActionButton() const {
    affinity_.check();
    // The default scan and system scans are exempt from the item count below: their button follows
    // the panel's enabled state even when the scope lists no items.
    if (scan_->name() == kit::QDMScan::defaultScanName() || isSystemScan()) {
        return enabled_;
    }
    return enabled_ && scan_->scope().countOfScanItems() > 0;
}

void KVQScanViewController::updateActionButtonEnabled() {
    if (action_ != nullptr) {
        action_->setEnabled(enableActionButton());
    }
}

void KVQScanViewController::scanAction() {
    affinity_.check();
    // A scope with no items still passes when it covers all local volumes, since that choice lists
    // no paths. Only a scope that is empty in both senses is turned away.
    if (scan_->scope().countOfScanItems() == 0 && !scan_->scope().isAllLocalVolumes()) {
        return;
    }
    // A system scan can only be stopped from here, never started. The stop goes through the
    // manager, which asks for the stop right first; a user scan below is cancelled directly.
    if (isSystemScan()) {
        if (scan_->isRunning()) {
            manager_.stopScan(scan_);
        }
        return;
    }
    if (scan_->isRunning()) {
        scan_->cancel();
        return;
    }
    // Starting is left to the alert, which gets the row's window, or null when there is no view.
    alert_.startScanCheckingDestructive(scan_, view_ != nullptr ? view_->window() : nullptr);
}

// The first match wins: system scan, all local volumes, scheduled, then custom. A scheduled scan
// of all volumes therefore shows the computer icon, not the scheduled one.
void KVQScanViewController::refreshScanIcon() {
    affinity_.check();
    QString name = QStringLiteral("scan_custom");
    QIcon image;
    if (isSystemScan()) {
        name = QStringLiteral("scan_zrc-initiated");
    } else if (scan_->scope().isAllLocalVolumes()) {
        // The desktop's own computer icon when its theme has one, else ours.
        name = QStringLiteral("NSComputer");
        image = artworkNamed(name);
        if (image.isNull()) {
            image = artworkNamed(QStringLiteral("mac"));
        }
    } else if (scan_->schedule().hasSchedule()) {
        name = QStringLiteral("scan_scheduled");
    }
    if (image.isNull()) {
        image = artworkNamed(name);
    }
    // The object name records the icon chosen, and stays "NSComputer" even when the "mac" artwork
    // was drawn in its place.
    icon_->setObjectName(name);
    icon_->setPixmap(image.pixmap(48, 48));
}

void KVQScanViewController::refreshName() {
    affinity_.check();
    name_->setText(display::scanName(*scan_));
}

// Normalizes and sorts the paths, then keeps the leading components that the first and last have
// in common. A single path is both first and last, so it comes back whole; an empty list gives an
// empty string.
QString KVQScanViewController::commonRootOfPaths(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return QString();
    }
    std::vector<std::string> standard;
    for (const auto& path : paths) {
        standard.push_back(std::filesystem::path(path).lexically_normal().string());
        // Normalizing keeps a trailing slash, which would make "/data/" and "/data" differ. The
        // size check leaves the root "/" intact.
        while (standard.back().size() > 1 && standard.back().back() == '/') {
            standard.back().pop_back();
        }
    }
    std::sort(standard.begin(), standard.end());
    const std::filesystem::path first = standard.front();
    const std::filesystem::path last = standard.back();
    std::filesystem::path common;
    // Whole components are compared, not characters: "/data/ab" and "/data/ac" give "/data", not
    // "/data/a".
    for (auto left = first.begin(), right = last.begin();
         left != first.end() && right != last.end() && *left == *right; ++left, ++right) {
        common /= *left;
    }
    return QString::fromStdString(common.string());
}

void KVQScanViewController::refreshScopeLabel() {
    affinity_.check();
    const auto& scope = scan_->scope();
    QString label;
    if (scope.countOfScanItems() == 0) {
        label = scope.isAllLocalVolumes() ? text("Scan all files and folders on this computer")
                                          : text("No items in scan");
    } else {
        const auto paths = scope.arrayWithAllScanPaths();
        const std::string root = commonRootOfPaths(paths).toStdString();
        // Two paths "/home/x/a" and "/home/x/b" read "Scan 2 items in /home/x", while the first
        // alone reads "Scan /home/x/a".
        label = paths.size() >= 2
                    ? format("Scan %d items in %@", static_cast<int>(paths.size()), root)
                    : format("Scan %@", root);
    }
    if (scan_->configuration()->countOfExclusionItems() > 0) {
        label += " " + text("(exclusions apply)");
    }
    scope_->setText(label);
    scope_->setToolTip(label);
}

void KVQScanViewController::refreshThreatsField() {
    affinity_.check();
    const std::uint64_t count = scan_->threats();
    threats_->setText(threatsFoundText(count));
    setSmallFont(threats_, count >= 1);
    if (scan_->errors() > 0) {
        issues_->setText(text("Issues detected"));
        setSmallFont(issues_, true);
    } else {
        issues_->setText(QString());
    }
    const auto last = scan_->lastScanned();
    const bool neverRun = !last || last->secondsSinceReferenceDate < kDistantPastBound;
    // A count of zero is hidden for a scan that has never run, where it would look like a clean
    // result, and for one that read nothing. A last-run date beyond the distant-future bound does
    // not count as never run here.
    threats_->setVisible(!(neverRun && count == 0) && !scanReadNothing(*scan_));
}

// Picks the text in order: a stop message, then the two sentinel dates, then the real date. A
// missing date or one before the distant-past bound means never run; one after the distant-future
// bound means run but never completed. Both must be caught before the conversion below, or they
// would be shown as dates.
QString KVQScanViewController::lastScannedDisplayText() const {
    affinity_.check();
    if (const QString stopped = scanStoppedText(*scan_); !stopped.isEmpty()) {
        return stopped;
    }
    const auto last = scan_->lastScanned();
    if (!last || last->secondsSinceReferenceDate < kDistantPastBound) {
        return text("This scan has never been run.");
    }
    if (last->secondsSinceReferenceDate > kDistantFutureBound) {
        return text("This scan has never been completed.");
    }
    const QDateTime when =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(last->unixTime() * 1000.0));
    return format("Last scanned: %@", dateAndTime(when));
}

QString KVQScanViewController::nextScanScheduleText() const {
    affinity_.check();
    const kit::QDMScanSchedule schedule = scan_->schedule();
    if (!schedule.hasSchedule()) {
        return QString();
    }
    // The clock is read once, so the search for the next run and the choice between "Today" and
    // "Tomorrow" rest on the same moment.
    const QDateTime current = now();
    const auto next = schedule.nextExecutionTime(std::chrono::system_clock::time_point(
        std::chrono::milliseconds(current.toMSecsSinceEpoch())));
    if (!next) {
        return QString();
    }
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(next->time_since_epoch()).count());
    // Local calendar days are compared, not elapsed hours. At 23:30 on Monday, a run at 00:15 on
    // Tuesday is "Tomorrow", though only 45 minutes away.
    const QDate today = current.toLocalTime().date();
    const QDate day = when.toLocalTime().date();
    const std::string time =
        QLocale().toString(when.toLocalTime().time(), QLocale::ShortFormat).toStdString();
    std::string shown;
    if (day == today) {
        shown = localizedFormat("%@ %@", localizedString("Today"), time);
    } else if (day == today.addDays(1)) {
        shown = localizedFormat("%@ %@", localizedString("Tomorrow"), time);
    } else {
        shown = dateAndTime(when);
    }
    return format("Next scheduled scan: %@", shown);
}

void KVQScanViewController::refreshNextScheduledScan() {
    affinity_.check();
    nextScheduled_->setText(nextScanScheduleText());
    nextScheduled_->setVisible(scan_->executionState() == kit::QDMScanExecutionStateIdle &&
                               scan_->schedule().hasSchedule() && !isSystemScan());
}

// Switches the row between its idle and running layouts. Each branch sets the visibility of the
// widgets it shares with the other, so moving from one state to the other leaves no last-run text
// beside the progress bar.
void KVQScanViewController::refreshProgressSummary() {
    affinity_.check();
    const std::uint32_t state = scan_->executionState();
    if (state == kit::QDMScanExecutionStateIdle) {
        action_->setText(text("Scan Now"));
        action_->setVisible(!isSystemScan());
        lastScanned_->setText(lastScannedDisplayText());
        lastScanned_->setVisible(true);
        progress_->setVisible(false);
        filesRemaining_->setVisible(false);
        fileName_->setVisible(false);
        filesRemaining_->setText(QString());
        // The running branch hides this label, so returning to idle has to work out its text and
        // visibility again. isHidden tells an explicit hide from a row that is merely not on
        // screen yet.
        if (nextScheduled_->isHidden()) {
            refreshNextScheduledScan();
        }
        return;
    }
    // In a state that is neither idle nor one of these three, only the remaining-items text is
    // cleared; the rest of the row stays as it was.
    if (state != kit::QDMScanExecutionStateCounting &&
        state != kit::QDMScanExecutionStateScanning &&
        state != kit::QDMScanExecutionStateScanning + 1) {
        filesRemaining_->setText(QString());
        return;
    }
    action_->setText(text("Stop Scan"));
    action_->setVisible(true);
    lastScanned_->setVisible(false);
    nextScheduled_->setVisible(false);
    progress_->setVisible(true);
    filesRemaining_->setVisible(true);
    const std::uint64_t remaining = scan_->filesRemaining();
    if (state == kit::QDMScanExecutionStateCounting) {
        // A range of 0 to 0 makes Qt show a busy bar, which suits counting, when the total is not
        // yet known.
        progress_->setRange(0, 0);
        filesRemaining_->setText(remaining == 0 ? text("Calculating...")
                                                : format("Counting Items: %@", number(remaining)));
        return;
    }
    // Ends the busy bar left by counting. The range comes before the value because QProgressBar
    // ignores a value outside its current range.
    progress_->setRange(0, static_cast<int>(kit::QDMScanAmountCompletedWhole));
    progress_->setValue(static_cast<int>(scan_->amountCompleted()));
    const bool large = scan_->largeFile() == 1 && !scan_->largeFileName().empty();
    fileName_->setText(large ? QString::fromStdString(scan_->largeFileName()) : QString());
    fileName_->setVisible(large);
    filesRemaining_->setText(format("Items remaining: %@", number(remaining)));
}

} // namespace tavrel::app
