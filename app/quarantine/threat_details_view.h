// The details area below the Quarantine Manager's table (QDMThreatDetailsController): the
// composite of the selection in its fields, the enabling of the Clean Up and Reveal buttons, and
// paths truncated in the middle to the area's width (measured again whenever it changes, so that a
// path that fits is shown whole). QDMThreatHyperlinkTransformer turns a threat
// name into its link (registered under its name), which the name field and the table's link
// cells show.
//
// The name field is the one rich-text label: the name and the link go into it escaped. Every
// other field takes plain text.
//
// Threads: the GUI thread.
#pragma once

#include "app/quarantine/quarantine_adaptor.h"
#include "app/quarantine/threat_details.h"
#include "platform/runloop/thread_affinity.h"

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

namespace tavrel::app {

// A threat name as a link: its text, its target and its colour.
struct ThreatLink {
    QString text;
    QUrl url; // empty for "No selection" and "Multiple selection", which are no links
    QColor colour;
};

class QDMThreatHyperlinkTransformer {
  public:
    static constexpr const char* kName = "QDMThreatHyperlinkTransformer";
    static ThreatLink linkFrom(const QString& name, const QColor& colour);
    // "No selection" and "Multiple selection" stay plain; every other name becomes a blue link.
    static ThreatLink transformedValue(const QString& name);
    // Registers the transformer (QVariant of a text to QVariant of a ThreatLink) by its name.
    static void registerTransformer();
    // The label text of a link: escaped, so that a name never reads as markup.
    static QString richText(const ThreatLink& link);
};

class QDMThreatDetailsController {
  public:
    using Row = QDMQuarantineManagerAdaptor::Row;

    QDMThreatDetailsController(const QuarantineAuthorizationSource& authorization,
                               std::function<void(const QUrl&)> openUrl);

    // Builds the area's fields in `parent`; the scroll area returned belongs to the parent.
    QScrollArea* makeView(QWidget* parent);
    void setButtons(QPushButton* cleanupThreatsButton, QPushButton* revealThreatsButton);

    // The selection changed (or the list was re-read): buttons, then the composite.
    void selectionDidChange(const std::vector<Row>& selected);
    void resetButtonProperties(const std::vector<Row>& selected);
    // Shows the composite again, truncating paths to the area's present width.
    void showComposite();

    const CompositeThreat& compositeThreat() const { return composite_; }
    QLabel* threatNameField() const { return threatNameTextField_; }
    QLabel* componentsListField() const { return componentsListField_; }
    QLabel* originalLocationsField() const { return originalLocationsField_; }
    QLabel* actionsField() const { return actionsField_; }

  private:
    const QuarantineAuthorizationSource& authorization_;
    std::function<void(const QUrl&)> openUrl_;
    CompositeThreat composite_;
    QScrollArea* detailsScrollView_ = nullptr;
    QLabel* threatNameTextField_ = nullptr;
    QLabel* dateField_ = nullptr;
    QLabel* actionsField_ = nullptr;
    QLabel* componentsListField_ = nullptr;
    QLabel* originalLocationsLabel_ = nullptr;
    QLabel* originalLocationsField_ = nullptr;
    QPushButton* cleanupThreatsButton_ = nullptr;
    QPushButton* revealThreatsButton_ = nullptr;
    // Truncates the paths again whenever the area's width changes, also when it is first shown:
    // a width measured while the area was hidden is not the one a person sees.
    std::unique_ptr<QObject> viewportWidthWatch_;

    void truncatePathsToWidth();
    ThreadAffinity affinity_;
};

} // namespace tavrel::app

Q_DECLARE_METATYPE(tavrel::app::ThreatLink)
