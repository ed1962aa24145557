/*
 * Shows and edits a scan's weekly schedule. An edit copies the schedule out of the scan, changes
 * the copy, puts it back with setSchedule and calls scan_.changed; the listener added in the
 * constructor answers by redrawing the controls from the scan. Times of day go the same way
 * through ScheduledTimesModel, whose selected row feeds both the text field and the clock face.
 * The loop does not feed itself, because the clock calls timeEdited for mouse input but not from
 * setTime, and refreshing_ mutes the text field while code sets it.
 */
#include "app/scansettings/schedule_controller.h"

#include "desktop/common/text_lookup.h"
#include "desktop/qt/artwork.h"
#include "desktop/qt/object_thread.h"
#include "outside/scankit/scan.h"
#include "outside/scankit/time_constants.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QtMath>

namespace tavrel::app {
namespace kit = scankit;

namespace {

QString scheduleText(std::string_view english) {
    return QString::fromStdString(localizedString(english));
}

QTime qtimeOf(const kit::GJXTime& time) {
    return QTime(static_cast<int>(time.hour()), static_cast<int>(time.minute()),
                 static_cast<int>(time.second()));
}

// An invalid QTime has to be turned away first, since its msecsSinceStartOfDay is 0 and it would
// pass for midnight. The division drops the milliseconds: 13:30:00 is 48,600,000 ms and gives
// 48600 seconds.
std::optional<kit::GJXTime> gjxTimeOf(QTime time) {
    if (!time.isValid()) {
        return std::nullopt;
    }
    return kit::GJXTime::timeWithSeconds(
        static_cast<std::uint32_t>(time.msecsSinceStartOfDay() / 1000));
}

} // namespace

// --- clock face

QDMAnalogClock::QDMAnalogClock(QWidget* parent) : QWidget(parent) {
    setMinimumSize(100, 100);
}

// Does not call timeEdited, so the controller can show a time here without starting another edit.
void QDMAnalogClock::setTime(QTime time) {
    checkObjectThread(*this);
    time_ = time;
    update();
}

void QDMAnalogClock::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 4 pixels taken off leave a margin of 2 on either side. From here on the drawing uses a
    // square of 200 units centred on the widget: at 120 by 120 pixels the scale is 116 / 200 =
    // 0.58.
    const qreal side = std::min(width(), height()) - 4;
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(side / 200.0, side / 200.0);
    painter.setPen(QPen(palette().mid().color(), 2));
    painter.setBrush(palette().base());
    painter.drawEllipse(QPointF(0, 0), 98, 98);
    painter.setPen(QPen(palette().text().color(), 3));
    for (int hour = 0; hour < 12; ++hour) {
        painter.drawLine(QPointF(0, -88), QPointF(0, -96));
        // Twelve turns of 30 degrees make a full circle, so the painter stands upright again for
        // the hands without a save and restore.
        painter.rotate(30);
    }
    // The hour hand moves on with the minutes: 15:30 gives 3.5, drawn at 105 degrees. Painter y
    // grows downwards, so a hand drawn to negative y points to twelve before it is rotated.
    const qreal hours = time_.hour() % 12 + time_.minute() / 60.0;
    painter.save();
    painter.rotate(hours * 30.0);
    painter.setPen(QPen(palette().text().color(), 6, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(0, 8), QPointF(0, -50));
    painter.restore();
    painter.save();
    painter.rotate(time_.minute() * 6.0);
    painter.setPen(QPen(palette().text().color(), 4, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(0, 10), QPointF(0, -80));
    painter.restore();
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().highlight());
    painter.drawEllipse(QPointF(0, 0), 5, 5);
}

void QDMAnalogClock::mousePressEvent(QMouseEvent* event) {
    const QPointF centre(width() / 2.0, height() / 2.0);
    const QPointF offset = event->position() - centre;
    const qreal radius = std::min(width(), height()) / 2.0;
    // The press picks the hand, and the choice holds until the next press, so a drag that crosses
    // the ring does not jump to the other hand. On a face of 120 pixels the border lies 33 pixels
    // from the centre.
    draggingMinutes_ = std::hypot(offset.x(), offset.y()) > radius * 0.55;
    setFromPoint(event->position(), draggingMinutes_);
}

void QDMAnalogClock::mouseMoveEvent(QMouseEvent* event) {
    // Tests buttons(), the buttons held down, because button() is NoButton in a move event.
    if (event->buttons() & Qt::LeftButton) {
        setFromPoint(event->position(), draggingMinutes_);
    }
}

void QDMAnalogClock::setFromPoint(QPointF point, bool minuteHand) {
    if (!isEnabled()) {
        return;
    }
    const QPointF offset = point - QPointF(width() / 2.0, height() / 2.0);
    // Clockwise from twelve o'clock, in turns.
    qreal turns = std::atan2(offset.x(), -offset.y()) / (2 * M_PI);
    // atan2 gives minus a half to a half turn; nine o'clock comes out as -0.25 and becomes 0.75.
    if (turns < 0) {
        turns += 1.0;
    }
    QTime time = time_;
    if (minuteHand) {
        // Rounding can reach 60 just before twelve (0.995 turns is 59.7), which the remainder
        // brings back to 0. The hour stays as it was even when the minute hand passes twelve.
        time = QTime(time_.hour(), static_cast<int>(std::lround(turns * 60)) % 60);
    } else {
        const int hour = static_cast<int>(std::lround(turns * 12)) % 12;
        // The face has twelve hours, so the half of the day is kept from the old time: 15:20 with
        // the hour hand moved to five becomes 17:20. Seconds become 0 in both branches.
        time = QTime(time_.hour() >= 12 ? hour + 12 : hour, time_.minute());
    }
    setTime(time);
    if (timeEdited) {
        timeEdited(time);
    }
}

// --- schedule editor

QDMScheduleController::QDMScheduleController(EditedScan& scan, QWidget* view, bool isAdminUser)
    : scan_(scan), view_(view), isAdminUser_(isAdminUser),
      times_(std::make_unique<ScheduledTimesModel>(scan)) {
    // emptyDate_ must be set before build(), which puts it into both pickers. It stays the time at
    // which the controller was made.
    const auto now = kit::GJXTime::time();
    emptyDate_ = qtimeOf(now);
    build();
    // Listening starts after build(), because scanChanged uses the widgets made there.
    scan_.listen([this](ScanAspect aspect) { scanChanged(aspect); });
    table_->clearSelection();
    refreshControls();
    table_->scrollToTop();
}

// The table is a child of view_ and may outlive the controller, while the model dies with times_,
// so the two are parted here. The table must still exist at this point.
QDMScheduleController::~QDMScheduleController() {
    table_->setModel(nullptr);
}

void QDMScheduleController::build() {
    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(8, 8, 8, 8);
    enabled_ = new QCheckBox(scheduleText("Scan on a schedule"), view_);
    layout->addWidget(enabled_);

    auto* dayRow = new QHBoxLayout;
    const QLocale locale;
    for (int index = 0; index < static_cast<int>(kit::kDaysInWeek); ++index) {
        auto* button = new QToolButton(view_);
        // Qt counts Monday as 1 and Sunday as 7; the kit's index 0 is Sunday.
        button->setText(locale.dayName(index == 0 ? 7 : index, QLocale::ShortFormat));
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setProperty("tag", index);
        QObject::connect(button, &QToolButton::clicked, view_,
                         [this, index] { toggleDayState(index); });
        // The position in days_ is also the position in GJXSortedDayNames; refreshControls and
        // toggleDayState rely on the two agreeing.
        days_[static_cast<std::size_t>(index)] = button;
        dayRow->addWidget(button);
    }
    dayRow->addStretch(1);
    layout->addLayout(dayRow);

    auto* timesRow = new QHBoxLayout;
    auto* timesColumn = new QVBoxLayout;
    table_ = new QTableView(view_);
    // Has to come before the connection to selectionModel() below, since setting a model gives the
    // table a new selection model.
    table_->setModel(times_.get());
    table_->horizontalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->hide();
    table_->setShowGrid(false);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    timesColumn->addWidget(table_, 1);
    auto* buttons = new QHBoxLayout;
    addTime_ = new QPushButton(QStringLiteral("+"), view_);
    removeTime_ = new QPushButton(QStringLiteral("\u2212"), view_);
    for (QPushButton* button : {addTime_, removeTime_}) {
        button->setFixedWidth(32);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    timesColumn->addLayout(buttons);
    timesRow->addLayout(timesColumn, 1);

    alphaBox_ = new QWidget(view_);
    auto* clockColumn = new QVBoxLayout(alphaBox_);
    analog_ = new QDMAnalogClock(alphaBox_);
    digital_ = new QTimeEdit(alphaBox_);
    digital_->setDisplayFormat(QLocale().timeFormat(QLocale::ShortFormat));
    clockColumn->addWidget(analog_, 1);
    clockColumn->addWidget(digital_);
    // One effect on the common parent fades the clock and the text field together. The widget
    // takes ownership of the effect.
    opacity_ = new QGraphicsOpacityEffect(alphaBox_);
    alphaBox_->setGraphicsEffect(opacity_);
    timesRow->addWidget(alphaBox_);
    layout->addLayout(timesRow, 1);

    // Uses clicked, which setChecked does not emit, so refreshControls can set the box without
    // writing the schedule back.
    QObject::connect(enabled_, &QCheckBox::clicked, view_, [this](bool on) {
        kit::QDMScanSchedule schedule = scan_.scan()->schedule();
        schedule.enabled = on;
        scan_.scan()->setSchedule(std::move(schedule));
        scan_.changed(ScanAspect::Schedule);
    });
    QObject::connect(addTime_, &QPushButton::clicked, view_, [this] { addTime(); });
    QObject::connect(removeTime_, &QPushButton::clicked, view_, [this] { removeTime(); });
    QObject::connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, view_,
                     [this] {
                         showSelectedTime();
                         refreshControls();
                     });
    // The signal also comes when code calls setTime, hence the test of refreshing_.
    QObject::connect(digital_, &QTimeEdit::userTimeChanged, view_, [this](QTime time) {
        if (!refreshing_) {
            setSelectedTime(time);
        }
    });
    analog_->timeEdited = [this](QTime time) { setSelectedTime(time); };
    // No row is selected yet, so a signal raised here ends in setSelectedTime without a change to
    // the schedule.
    digital_->setTime(emptyDate_);
    analog_->setTime(emptyDate_);
}

// Worked out from the scan at each call, so addTime, removeTime and setSelectedTime test the
// present state and do not depend on the buttons having been disabled in time.
bool QDMScheduleController::isScheduleUIEnabled() const {
    affinity_.check();
    return isAdminUser_ && scan_.isEditable() && scan_.scan()->schedule().isEnabled() &&
           !scan_.isRunning();
}

int QDMScheduleController::selectedTimeRow() const {
    affinity_.check();
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    // The table allows a single selected row, so the first is the whole selection.
    return rows.isEmpty() ? -1 : rows.front().row();
}

void QDMScheduleController::selectTimeRow(int row) {
    affinity_.check();
    if (row < 0) {
        table_->clearSelection();
        return;
    }
    table_->selectRow(row);
}

void QDMScheduleController::scanChanged(ScanAspect aspect) {
    if (aspect == ScanAspect::Scope) {
        kit::QDMScanSchedule schedule = scan_.scan()->schedule();
        // The isEnabled test keeps a schedule that is already off from being written and announced
        // again.
        if (scan_.scan()->scope().countOfScanItems() == 0 && schedule.isEnabled()) {
            schedule.enabled = false;
            scan_.scan()->setSchedule(std::move(schedule));
            scan_.changed(ScanAspect::Schedule);
            // The redraw is left to the Schedule notice just sent.
            return;
        }
    }
    if (aspect == ScanAspect::Schedule || aspect == ScanAspect::Running) {
        // A schedule that cannot be edited has no selected time to show in the clock.
        if (!isScheduleUIEnabled() && selectedTimeRow() >= 0) {
            // Clearing the selection also runs showSelectedTime, which puts emptyDate_ back into
            // the pickers.
            table_->clearSelection();
        }
        refreshControls();
    }
}

void QDMScheduleController::refreshControls() {
    refreshing_ = true;
    const kit::QDMScanSchedule schedule = scan_.scan()->schedule();
    const bool editing = isScheduleUIEnabled();
    enabled_->setChecked(schedule.isEnabled());
    // Leaves out whether the schedule is on, unlike isScheduleUIEnabled; otherwise a schedule once
    // switched off could not be switched on again here.
    enabled_->setEnabled(isAdminUser_ && scan_.isEditable() && !scan_.isRunning());
    const auto& names = kit::GJXSortedDayNames();
    for (std::size_t index = 0; index < names.size(); ++index) {
        setImageForDayButton(days_[index], schedule.isDayEnabled(names[index]));
        days_[index]->setEnabled(editing);
    }
    table_->setEnabled(editing);
    addTime_->setEnabled(editing && canAddTime());
    removeTime_->setEnabled(editing && selectedTimeRow() >= 0);
    const bool timeSelected = selectedTimeRow() >= 0;
    digital_->setEnabled(editing && timeSelected);
    analog_->setEnabled(editing && timeSelected);
    refreshing_ = false;
    updateAnalogClockEnabledState();
}

void QDMScheduleController::showSelectedTime() {
    const int row = selectedTimeRow();
    const QTime shown = row >= 0 ? qtimeOf(times_->timeAt(row)) : emptyDate_;
    // Without the flag, setTime on the text field would come back as a user edit and store the
    // time again.
    refreshing_ = true;
    digital_->setTime(shown);
    analog_->setTime(shown);
    refreshing_ = false;
}

// Both pickers end here. The time is stored first and then shown again from the model, so the
// picker that was not touched follows the other one.
void QDMScheduleController::setSelectedTime(QTime time) {
    const int row = selectedTimeRow();
    const auto made = gjxTimeOf(time);
    if (row < 0 || !made || !isScheduleUIEnabled()) {
        return;
    }
    times_->setTimeAt(row, *made);
    showSelectedTime();
}

void QDMScheduleController::toggleDayState(int index) {
    affinity_.check();
    const auto& names = kit::GJXSortedDayNames();
    if (index < 0 || index >= static_cast<int>(names.size())) {
        return;
    }
    const std::string_view day = names[static_cast<std::size_t>(index)];
    // The schedule is changed as a copy and takes effect through setSchedule; changed() must
    // follow it so that the day's icon is redrawn.
    kit::QDMScanSchedule schedule = scan_.scan()->schedule();
    if (schedule.isDayEnabled(day)) {
        schedule.disableDay(day);
    } else {
        schedule.enableDay(day);
    }
    scan_.scan()->setSchedule(std::move(schedule));
    scan_.changed(ScanAspect::Schedule);
}

void QDMScheduleController::setImageForDayButton(QToolButton* button, bool enabled) {
    affinity_.check();
    const QString image = enabled ? QStringLiteral("ico_check") : QStringLiteral("ico_placeholder");
    button->setIcon(artworkNamed(image));
    button->setProperty("imageName", image);
}

// Sets the opacity alone; refreshControls enables or disables the pickers. It also runs when the
// tab is selected.
void QDMScheduleController::updateAnalogClockEnabledState() {
    affinity_.check();
    const bool lit = selectedTimeRow() >= 0 && isScheduleUIEnabled();
    opacity_->setOpacity(lit ? kEnabledOpacity : kDisabledOpacity);
}

void QDMScheduleController::addTime() {
    affinity_.check();
    if (!isScheduleUIEnabled()) {
        return;
    }
    // A new time starts as the present time and is appended, so its row is the last one. The
    // result is -1 when the model takes no more times.
    const int row = times_->addTime(kit::GJXTime::time());
    if (row >= 0) {
        selectTimeRow(row);
        table_->scrollToBottom();
    }
}

void QDMScheduleController::removeTime() {
    affinity_.check();
    const int row = selectedTimeRow();
    if (row < 0 || !isScheduleUIEnabled()) {
        return;
    }
    times_->removeRowsAt({row});
    // Removing a row can make the view select a neighbour. Clearing leaves no time selected, so a
    // second click on the button does not delete another one.
    table_->clearSelection();
}

} // namespace tavrel::app
