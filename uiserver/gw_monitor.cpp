/*
 * Turns update status records into a status line, an information line and a progress bar. The
 * owner supplies the last known record during construction, and later ones come in through
 * updateStatus, which picks the bar's mode and the information text by state. The text functions
 * return an empty string when there is no amount or time to show. Position and width are written
 * to the preferences only between showWindow and closeEvent, which set and clear windowDisplayed_,
 * and closing also notifies the owner.
 */
#include "uiserver/gw_monitor.h"

#include "desktop/common/text_lookup.h"
#include "desktop/qt/artwork.h"
#include "desktop/qt/display_texts.h"
#include "desktop/qt/object_thread.h"
#include "uiserver/gw_texts.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace tavrel::uiserver {
namespace {

using namespace autoupdate;

constexpr double kMegabyte = 1048576.0;
constexpr double kKilobyte = 1024.0;
// The bar works in whole steps, so a fraction of 0.5 becomes 500.
constexpr int kBarSteps = 1000;

GWStatusRecord unknownRecord() {
    GWStatusRecord record{};
    record.state = kGWStateUnknown;
    return record;
}

struct Scaled {
    double divisor;
    std::string unit;
};

// The comparisons are strict: exactly 1,048,576 is still shown in K, as 1024.0, and exactly 1,024
// in bytes.
Scaled unitFor(std::uint32_t amount) {
    if (amount > kMegabyte) {
        return {kMegabyte, app::localizedString("M")};
    }
    if (amount > kKilobyte) {
        return {kKilobyte, app::localizedString("K")};
    }
    return {1.0, app::localizedString("bytes")};
}

// The record's amounts are signed 32-bit fields. Reading them as unsigned keeps amounts from 2 GB
// up to 4 GB positive: a field of -2147483648 counts as 2147483648.
std::uint32_t unsignedOf(std::int32_t field) {
    return static_cast<std::uint32_t>(field);
}

} // namespace

// Both numbers use the unit chosen by the total, so they can be compared directly. A total of
// 2,621,440 with 524,288 done reads 0.5 of 2.5M, not 512K of 2.5M. The divisor is a double, so the
// fraction survives the division.
std::string gwAmountsText(std::uint32_t total, std::uint32_t current, bool download) {
    if (total == 0) {
        return std::string();
    }
    const Scaled scaled = unitFor(total);
    return app::localizedFormat(download ? "Downloaded: %1$2.1f of %2$2.1f%3$@"
                                         : "Copied: %1$2.1f of %2$2.1f%3$@",
                                current / scaled.divisor, total / scaled.divisor, scaled.unit);
}

// The unit follows the amount so far and changes as the download grows: 512,000 reads 500.0K and
// 3,145,728 reads 3.0M.
std::string gwWnpxAmountText(std::uint32_t current) {
    if (current == 0) {
        return std::string();
    }
    const Scaled scaled = unitFor(current);
    // The second position is not used: the library knows no total.
    return app::localizedFormat("Downloaded: %1$2.1f%3$@", current / scaled.divisor, 0.0,
                                scaled.unit);
}

// A time of 0 drops the whole line, prefix included, so no label stands without a date.
std::string gwTimeText(std::uint32_t time, const std::string& prefix) {
    if (time == 0) {
        return std::string();
    }
    return app::localizedFormat("%1$@: %2$@", prefix, app::display::dateAndTimeOfUnixTime(time));
}

// Keeps references to the owner and the preferences, so both must outlive the window. The owner is
// asked for its last record before this constructor returns and must be ready to answer by then.
GlintwayMonitorCtrl::GlintwayMonitorCtrl(GWMonitorOwner& owner, AgentPreferences& preferences)
    : QWidget(nullptr, Qt::Window), owner_(owner), preferences_(preferences) {
    setWindowTitle(QString::fromStdString(app::localizedString("Tavrel AutoUpdate")));
    setObjectName(QStringLiteral("AutoUpdateMonitor"));
    setWindowIcon(app::artworkNamed(QStringLiteral("Tavrel Anti-Virus")));
    auto* layout = new QVBoxLayout(this);
    statusField_ = new QLabel(this);
    QFont bold = statusField_->font();
    bold.setBold(true);
    statusField_->setFont(bold);
    statusField_->setTextFormat(Qt::PlainText);
    infoField_ = new QLabel(this);
    infoField_->setTextFormat(Qt::PlainText);
    progressBar_ = new QProgressBar(this);
    progressBar_->setTextVisible(false);
    progressBar_->setRange(0, kBarSteps);
    layout->addWidget(statusField_);
    layout->addWidget(progressBar_);
    layout->addWidget(infoField_);
    resize(420, sizeHint().height());
    // The record that arrived before the window existed.
    updateStatus(owner_.getLastGWStatusMsg());
}

QString GlintwayMonitorCtrl::statusText() const {
    app::checkObjectThread(*this);
    return statusField_->text();
}

QString GlintwayMonitorCtrl::infoText() const {
    app::checkObjectThread(*this);
    return infoField_->text();
}

// The range is set again first because setIndeterminate leaves it at 0 to 0, where a value would
// have no meaning. A value of 0.25 puts the bar at step 250.
void GlintwayMonitorCtrl::setDeterminate(bool shown, double value) {
    progressBar_->setRange(0, kBarSteps);
    progressBar_->setValue(static_cast<int>(value * kBarSteps));
    progressBar_->setVisible(shown);
}

void GlintwayMonitorCtrl::setIndeterminate() {
    // A range of 0 to 0 makes QProgressBar show its busy animation in place of a fraction.
    progressBar_->setRange(0, 0);
    progressBar_->setVisible(true);
}

void GlintwayMonitorCtrl::updateStatus(const GWStatusRecord& record) {
    app::checkObjectThread(*this);
    // Across a stop (13) the window keeps what it showed. No record at all (-1) means no
    // update service ever answered: an empty window would say nothing, so it says that.
    if (record.state == -1 && statusField_->text().isEmpty()) {
        updateStatus(unknownRecord());
        return;
    }
    if (record.state == -1 || record.state == kGWStateStopped) {
        return;
    }
    infoField_->setText(QString());
    const QString status = QString::fromStdString(GWState2String(record));
    std::string info;
    switch (record.state) {
    case kGWStateUpToDate:
        setDeterminate(false, 0);
        info = gwTimeText(record.time, app::localizedString("Last checked"));
        break;
    case kGWStateUpdated:
        setDeterminate(false, 0);
        info = gwTimeText(record.time, app::localizedString("Last updated"));
        break;
    case kGWStateDownloading:
    case kGWStateCopying: {
        const GWTransfer& transfer =
            record.state == kGWStateCopying ? record.information.copy : record.information.download;
        // With 1,000,000 of 4,000,000 done the fraction is 0.25. A current amount beyond the total
        // is held at 1.0 for the bar, while the text below it shows the amounts as received.
        const std::uint32_t total = unsignedOf(transfer.total);
        // A total of 0 has no fraction: the bar stays empty rather than dividing by it.
        setDeterminate(
            true, total == 0
                      ? 0.0
                      : std::min(1.0, static_cast<double>(unsignedOf(transfer.current)) / total));
        info =
            gwAmountsText(total, unsignedOf(transfer.current), record.state == kGWStateDownloading);
        break;
    }
    case kGWStateDownloadError:
    case kGWStateCopyError:
    case kGWStateUpdateError:
    case kGWStateCheckError:
    case kGWStateMountError:
        setDeterminate(false, 0);
        // The cause of the error stands as the prefix before the time, so with a time of 0 the
        // information line is empty.
        info = gwTimeText(record.time, GWCause2String(record));
        break;
    case kGWStateCancelled:
        setDeterminate(false, 0);
        info = gwTimeText(record.time, app::localizedString("Cancelled"));
        break;
    case kGWStateUnknown:
    case kGWStateNotConfigured:
        setDeterminate(false, 0);
        break;
    case kGWStateWnpxDownloading:
        // This download reports no total, so there is no fraction to draw and only the amount so
        // far is given.
        setIndeterminate();
        info = gwWnpxAmountText(unsignedOf(record.information.download.current));
        break;
    default: // 4, 5, 11 and anything above 16
        setIndeterminate();
        break;
    }
    infoField_->setText(QString::fromStdString(info));
    statusField_->setText(status);
}

void GlintwayMonitorCtrl::showWindow() {
    app::checkObjectThread(*this);
    // Set before show(), so the move and resize events that showing the window brings are stored
    // too.
    windowDisplayed_ = true;
    show();
    raise();
    activateWindow();
}

// The flag is cleared first, so the owner already sees isWindowDisplayed() as false when it is
// told. That call comes last, and no member is used after it.
void GlintwayMonitorCtrl::closeEvent(QCloseEvent* event) {
    windowDisplayed_ = false;
    QWidget::closeEvent(event);
    owner_.GWMonitorClosed();
}

void GlintwayMonitorCtrl::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // Moves made while the window is not displayed, such as positioning it before opening, do not
    // overwrite the stored place. For a top-level window x() and y() include the frame, so they
    // suit move() and not setGeometry().
    if (windowDisplayed_) {
        preferences_.setValue(kGWMonitorXKey, static_cast<double>(x()));
        preferences_.setValue(kGWMonitorYKey, static_cast<double>(y()));
    }
}

void GlintwayMonitorCtrl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Only the width is remembered; the height is not stored.
    if (windowDisplayed_) {
        preferences_.setValue(kGWMonitorWidthKey, static_cast<double>(width()));
    }
}

} // namespace tavrel::uiserver
