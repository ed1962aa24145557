/*
 * Shows the composite of the selection in a scroll area and enables the two buttons that act on
 * it. A selection change first resets the buttons, then stores the new composite and writes it
 * into the labels. The stored composite is what later resizes work from: an event filter on the
 * viewport cuts the paths again from the full texts. The transformer supplies the name as an
 * escaped link, and a click on it is handed to the callback given at construction.
 */
#include "app/quarantine/threat_details_view.h"

#include "app/quarantine/path_truncation.h"
#include "desktop/common/text_lookup.h"
#include "desktop/qt/ingress_url.h"
#include "desktop/qt/transformers.h"

#include <QEvent>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

namespace tavrel::app {
namespace {

QString localizedDetail(std::string_view english) {
    return QString::fromStdString(localizedString(english));
}

// The format is fixed to plain text because a QLabel left to itself guesses, and would render a
// path that looks like markup.
QLabel* plainField(QWidget* parent) {
    auto* field = new QLabel(parent);
    field->setTextFormat(Qt::PlainText);
    field->setWordWrap(true);
    field->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return field;
}

// Calls back when the watched widget changes its size.
class ResizeWatch final : public QObject {
  public:
    explicit ResizeWatch(std::function<void()> resized) : resized_(std::move(resized)) {}
    // The widget already has its new size when this event arrives, so the callback can measure it.
    // Returning false lets the event carry on to the widget.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            resized_();
        }
        return false;
    }

  private:
    std::function<void()> resized_;
};

} // namespace

ThreatLink QDMThreatHyperlinkTransformer::linkFrom(const QString& name, const QColor& colour) {
    return {name, QDMIngressURL::tavrelThreatDescription(name), colour};
}

ThreatLink QDMThreatHyperlinkTransformer::transformedValue(const QString& name) {
    // Compared with the localized texts, since that is how the composite stores them. These two
    // get an empty URL, which richText() takes as "no link".
    if (name == localizedDetail("No selection") || name == localizedDetail("Multiple selection")) {
        return {name, QUrl(), QColor()};
    }
    return linkFrom(name, QColor(0, 0, 238));
}

void QDMThreatHyperlinkTransformer::registerTransformer() {
    ValueTransformerRegistry::shared().setValueTransformerForName(
        [](const QVariant& name) { return QVariant::fromValue(transformedValue(name.toString())); },
        QString::fromLatin1(kName));
}

QString QDMThreatHyperlinkTransformer::richText(const ThreatLink& link) {
    if (link.url.isEmpty()) {
        // The text is escaped here too, as the result is still meant for a rich-text label.
        return link.text.toHtmlEscaped();
    }
    // One arg() call for all three values: the encoded URL may hold sequences such as "%20", which
    // a chained arg() would take for place markers. Escaping also covers the quotation mark, so
    // the URL cannot end the href attribute early.
    return QStringLiteral("<a href=\"%1\" style=\"color:%2\">%3</a>")
        .arg(QString::fromUtf8(link.url.toEncoded()).toHtmlEscaped(), link.colour.name(),
             link.text.toHtmlEscaped());
}

// The authorization source is held by reference and must outlive this object. The callback may be
// empty, in which case clicks on the link do nothing.
QDMThreatDetailsController::QDMThreatDetailsController(
    const QuarantineAuthorizationSource& authorization, std::function<void(const QUrl&)> openUrl)
    : authorization_(authorization), openUrl_(std::move(openUrl)) {}

QScrollArea* QDMThreatDetailsController::makeView(QWidget* parent) {
    affinity_.check();
    detailsScrollView_ = new QScrollArea(parent);
    // Makes the content follow the viewport's width, so the labels wrap to it.
    detailsScrollView_->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* fields = new QVBoxLayout(content);
    threatNameTextField_ = new QLabel(content);
    threatNameTextField_->setTextFormat(Qt::PlainText);
    // With this on, Qt would open the link itself and linkActivated would not fire, bypassing
    // openUrl_.
    threatNameTextField_->setOpenExternalLinks(false);
    QObject::connect(threatNameTextField_, &QLabel::linkActivated, [this](const QString& link) {
        if (openUrl_) {
            openUrl_(QUrl(link));
        }
    });
    dateField_ = plainField(content);
    actionsField_ = plainField(content);
    componentsListField_ = plainField(content);
    originalLocationsLabel_ = new QLabel(localizedDetail("Original location:"), content);
    originalLocationsField_ = plainField(content);
    fields->addWidget(threatNameTextField_);
    fields->addWidget(dateField_);
    fields->addWidget(actionsField_);
    fields->addWidget(new QLabel(localizedDetail("Location:"), content));
    fields->addWidget(componentsListField_);
    fields->addWidget(originalLocationsLabel_);
    fields->addWidget(originalLocationsField_);
    fields->addStretch(1);
    detailsScrollView_->setWidget(content);
    // Installed last, because the callback writes to the labels created above. It watches the
    // viewport, not the scroll area, since a scroll bar that appears narrows only the viewport.
    // The viewport does not own the filter; the member keeps it alive.
    viewportWidthWatch_ = std::make_unique<ResizeWatch>([this] { truncatePathsToWidth(); });
    detailsScrollView_->viewport()->installEventFilter(viewportWidthWatch_.get());
    return detailsScrollView_;
}

void QDMThreatDetailsController::setButtons(QPushButton* cleanupThreatsButton,
                                            QPushButton* revealThreatsButton) {
    affinity_.check();
    cleanupThreatsButton_ = cleanupThreatsButton;
    revealThreatsButton_ = revealThreatsButton;
}

void QDMThreatDetailsController::selectionDidChange(const std::vector<Row>& selected) {
    affinity_.check();
    resetButtonProperties(selected);
    composite_ = compositeThreatFromSelection(selected);
    showComposite();
}

// Can be called without a new composite when only the lock or a row's running state has changed.
// An empty selection disables both buttons, and a button not yet given by setButtons() is skipped.
void QDMThreatDetailsController::resetButtonProperties(const std::vector<Row>& selected) {
    affinity_.check();
    const bool unlocked = authorization_.isAuthorized();
    // One row that can be cleaned up and is not already running is enough.
    const bool cleanable = std::any_of(selected.begin(), selected.end(), [](const Row& row) {
        return row->isCleanupable() && !row->cleanupRunning();
    });
    if (cleanupThreatsButton_ != nullptr) {
        cleanupThreatsButton_->setEnabled(unlocked && cleanable);
    }
    if (revealThreatsButton_ != nullptr) {
        revealThreatsButton_->setEnabled(unlocked && selected.size() == 1);
    }
}

void QDMThreatDetailsController::showComposite() {
    affinity_.check();
    // Before makeView() there is nothing to write to; the composite stays stored and a later call
    // shows it.
    if (detailsScrollView_ == nullptr) {
        return;
    }
    if (composite_.kind == CompositeThreat::Kind::OneThreat) {
        const ThreatLink link = QDMThreatHyperlinkTransformer::transformedValue(composite_.name);
        // The format is set anew in both branches, as the label is reused and would otherwise keep
        // the one from the previous selection.
        threatNameTextField_->setTextFormat(Qt::RichText);
        threatNameTextField_->setText(QDMThreatHyperlinkTransformer::richText(link));
        threatNameTextField_->setToolTip(QString::fromUtf8(link.url.toEncoded()));
    } else {
        threatNameTextField_->setTextFormat(Qt::PlainText);
        threatNameTextField_->setText(composite_.name);
        threatNameTextField_->setToolTip(QString());
    }
    dateField_->setText(composite_.date);
    actionsField_->setText(composite_.availableActions);
    truncatePathsToWidth();
    // A new selection starts at the top, not where the previous one was scrolled to.
    detailsScrollView_->verticalScrollBar()->setValue(0);
}

// Runs for a new composite and for each resize of the viewport. It starts from the stored full
// texts, never from what the labels show, so a path cut at a narrow width comes back whole when
// the area widens.
void QDMThreatDetailsController::truncatePathsToWidth() {
    const QFontMetricsF metrics(componentsListField_->font());
    // A viewport of 400 gives 376. One of 110 would give 86 and is raised to 100, so a very narrow
    // or not yet laid out area still leaves room for some text.
    const qreal width = std::max(100, detailsScrollView_->viewport()->width() - 24);
    const auto measure = [&metrics](const QString& text) {
        return metrics.horizontalAdvance(text);
    };
    componentsListField_->setText(truncatedLinesToWidth(composite_.location, width, measure));
    // The tooltip keeps the full paths, whatever was cut from the label.
    componentsListField_->setToolTip(composite_.location);
    const bool hasOriginal = composite_.originalFilePaths.has_value();
    // The heading and its field appear and disappear together, so no heading stands over an empty
    // field.
    originalLocationsLabel_->setVisible(hasOriginal);
    originalLocationsField_->setVisible(hasOriginal);
    originalLocationsField_->setText(
        hasOriginal ? truncatedLinesToWidth(*composite_.originalFilePaths, width, measure)
                    : QString());
    originalLocationsField_->setToolTip(composite_.originalFilePaths.value_or(QString()));
}

} // namespace tavrel::app
