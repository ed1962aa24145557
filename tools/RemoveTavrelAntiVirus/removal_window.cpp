/*
 * Builds the whole wizard once in the constructor; after that, the panes are only switched, filled
 * and shown or hidden. Control goes out through onContinue, onClose and onTerminate and comes back
 * through the show and set methods. action_ decides which of the first two the single button
 * calls. Closing the window runs onClose, which may lead back to terminate, and terminating_ keeps
 * that from going round again.
 */
#include "tools/RemoveTavrelAntiVirus/removal_window.h"

#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace tavrel::removal {
namespace {

// Each value indexes both panes_ and steps_, so it has to match the order of the addWidget calls
// and of the titles in the constructor.
enum PaneIndex { kIntroductionIndex = 0, kProgressIndex = 1, kSummaryIndex = 2 };

constexpr double kCurrentAlpha = 1.0;
constexpr double kOtherAlpha = 0.5;
constexpr int kOutlineWidth = 2;

QString qt(std::string_view text) {
    // The length is passed because a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// The widget takes ownership of the effect in setGraphicsEffect. A step starts dimmed until
// markCurrentStep picks it.
ZTKInstallerStep::ZTKInstallerStep(const QString& title, QWidget* parent)
    : QFrame(parent), opacity_(new QGraphicsOpacityEffect(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(title, this));
    setGraphicsEffect(opacity_);
    setCurrent(false);
}

void ZTKInstallerStep::setCurrent(bool current) {
    affinity_.check();
    current_ = current;
    opacity_->setOpacity(current ? kCurrentAlpha : kOtherAlpha);
    update();
}

double ZTKInstallerStep::alpha() const {
    affinity_.check();
    return opacity_->opacity();
}

void ZTKInstallerStep::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setPen(QPen(Qt::black, kOutlineWidth));
    // A 2-pixel pen straddles the line it draws, so the rectangle is pulled in by 1 on each side
    // to keep the outline from being clipped. A 100 by 40 step draws a 98 by 38 rectangle.
    painter.drawRect(rect().adjusted(1, 1, -1, -1));
}

// The widgets are given Qt parents and the layouts end up under this window, so they are destroyed
// with it and the raw pointers need no delete.
RemovalWindow::RemovalWindow(QWidget* parent) : QWidget(parent) {
    setWindowTitle(tr("Remove Tavrel Anti-Virus"));
    resize(620, 400);

    auto* stepList = new QVBoxLayout;
    const QString titles[] = {tr("Introduction"), tr("Removal"), tr("Summary")};
    for (int index = 0; index < 3; ++index) {
        steps_[index] = new ZTKInstallerStep(titles[index], this);
        stepList->addWidget(steps_[index]);
    }
    stepList->addStretch();

    panes_ = new QStackedWidget(this);
    panes_->setObjectName("panes");
    textViewContainer_ = new QTextBrowser(this);
    textViewContainer_->setObjectName("textViewContainer");
    textViewContainer_->setOpenExternalLinks(true);
    textViewContainer_->document()->setDocumentMargin(7.0);
    panes_->addWidget(textViewContainer_);

    auto* progressPane = new QWidget(this);
    auto* progressLayout = new QVBoxLayout(progressPane);
    progressBar_ = new QProgressBar(progressPane);
    progressBar_->setObjectName("progressBar");
    progressTextField_ = new QLabel(progressPane);
    progressTextField_->setObjectName("progressTextField");
    progressLayout->addStretch();
    progressLayout->addWidget(progressBar_);
    progressLayout->addWidget(progressTextField_);
    progressLayout->addStretch();
    panes_->addWidget(progressPane);

    auto* summaryView = new QWidget(this);
    auto* summaryLayout = new QHBoxLayout(summaryView);
    summaryIconButton_ = new QLabel(summaryView);
    summaryIconButton_->setObjectName("summaryIconButton");
    auto* summaryTexts = new QVBoxLayout;
    summaryTitle_ = new QLabel(summaryView);
    summaryTitle_->setObjectName("summaryTitle");
    QFont titleFont = summaryTitle_->font();
    titleFont.setBold(true);
    summaryTitle_->setFont(titleFont);
    summaryExplanation_ = new QLabel(summaryView);
    summaryExplanation_->setObjectName("summaryExplanation");
    summaryExplanation_->setWordWrap(true);
    summaryTexts->addWidget(summaryTitle_);
    summaryTexts->addWidget(summaryExplanation_);
    summaryTexts->addStretch();
    summaryLayout->addWidget(summaryIconButton_, 0, Qt::AlignTop);
    summaryLayout->addLayout(summaryTexts, 1);
    panes_->addWidget(summaryView);

    backButton_ = new QPushButton(tr("Go Back"), this);
    backButton_->setObjectName("backButton");
    backButton_->hide();
    actionButton_ = new QPushButton(this);
    actionButton_->setObjectName("actionButton");
    actionButton_->setDefault(true);
    connect(actionButton_, &QPushButton::clicked, this, [this] {
        // Chosen at click time, so callbacks assigned after construction take effect and a change
        // of action_ needs no reconnecting. An unset callback makes the click do nothing.
        const std::function<void()>& action = action_ == Action::Continue ? onContinue : onClose;
        if (action) {
            action();
        }
    });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(backButton_);
    buttons->addWidget(actionButton_);

    auto* content = new QVBoxLayout;
    content->addWidget(panes_, 1);
    content->addLayout(buttons);
    auto* window = new QHBoxLayout(this);
    window->addLayout(stepList);
    window->addLayout(content, 1);
    setAction(Action::Continue);
}

void RemovalWindow::showIntroductionPane(const std::optional<std::string>& introduction) {
    affinity_.check();
    markCurrentStep(kIntroductionIndex);
    // showProgressPane empties the browser, so a return from there needs the text passed in again.
    if (introduction) {
        textViewContainer_->setHtml(QString::fromStdString(*introduction));
    }
    panes_->setCurrentIndex(kIntroductionIndex);
    setAction(Action::Continue);
    actionButton_->show();
    backButton_->hide();
}

void RemovalWindow::showProgressPane() {
    affinity_.check();
    markCurrentStep(kProgressIndex);
    textViewContainer_->clear();
    panes_->setCurrentIndex(kProgressIndex);
    actionButton_->hide();
    backButton_->hide();
    // Also ends a busy bar left by setProgressValue, whose range is 0 to 0.
    progressBar_->setRange(0, 100);
    if (progressBar_->value() < 0) {
        progressBar_->setValue(0); // a new bar shows nothing done, not Qt's "no value"
    }
    // showSummaryPane hides both of these, so they have to be shown again here.
    progressBar_->show();
    progressTextField_->show();
}

void RemovalWindow::showSummaryPane(bool failure, std::string_view title,
                                    std::string_view explanation) {
    affinity_.check();
    markCurrentStep(kSummaryIndex);
    panes_->setCurrentIndex(kSummaryIndex);
    // From here on the button calls onClose, not onContinue. It has to be shown again because
    // showProgressPane hid it.
    setAction(Action::Close);
    actionButton_->show();
    backButton_->hide();
    const QStyle::StandardPixmap image =
        failure ? QStyle::SP_MessageBoxWarning : QStyle::SP_DialogApplyButton;
    summaryIconButton_->setPixmap(style()->standardIcon(image).pixmap(64, 64));
    // Records which icon is shown as a readable name, which the pixmap itself cannot give.
    summaryIconButton_->setProperty("icon", failure ? "AlertCautionIcon" : "Success");
    summaryTitle_->setText(qt(title));
    summaryExplanation_->setText(qt(explanation));
    progressBar_->hide();
    progressTextField_->hide();
}

void RemovalWindow::setProgressLine(std::string_view text) {
    affinity_.check();
    progressTextField_->setText(qt(text));
}

void RemovalWindow::setProgressValue(std::optional<int> percent) {
    affinity_.check();
    if (!percent) {
        progressBar_->setRange(0, 0); // Qt's busy bar
        return;
    }
    // The range has to be restored as well as the value: after an answer above 100, a later 40
    // would otherwise leave the bar busy.
    progressBar_->setRange(0, 100);
    progressBar_->setValue(*percent);
}

void RemovalWindow::terminate() {
    affinity_.check();
    // Set before the callback, because ending the application may close this window, and
    // closeEvent would then call onClose and come back here.
    terminating_ = true;
    if (onTerminate) {
        onTerminate();
    }
}

void RemovalWindow::closeEvent(QCloseEvent* event) {
    // When the user closes the window, onClose gets its chance to shut things down first. The
    // close is accepted in either case, so it cannot be refused.
    if (!terminating_ && onClose) {
        onClose();
    }
    event->accept();
}

void RemovalWindow::markCurrentStep(int index) {
    // Every step is set, not just the new one, so the previous highlight is dimmed.
    for (int step = 0; step < 3; ++step) {
        steps_[step]->setCurrent(step == index);
    }
}

// Action and label change together, so the button's text matches the callback it will run.
void RemovalWindow::setAction(Action action) {
    action_ = action;
    actionButton_->setText(action == Action::Continue ? tr("Continue") : tr("Close"));
}

} // namespace tavrel::removal
