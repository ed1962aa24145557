// Value transformers and formatters: the small functions that turn scan-model values into what
// the desktop application's controls show (titles, image names, path texts, icons, counts), the
// exclusion-text validator, and the smoothed progress value of the Finder-item scan window.
//
// The registry maps the names the windows refer to onto transformer functions; the application
// registers the nine named ones at start (registerDefaultValueTransformers). None of them can
// turn a shown value back into a model value. Values travel as QVariant: texts as QString, flags
// as bool, URLs as QUrl, scan items as ScanItemList, images as ImageName (the catalogue of the
// program's artwork resolves it) or QIcon.
//
// Threads: the GUI thread (the registry, the icon provider, the progress controller).
#pragma once

#include "outside/scankit/scan.h"
#include "outside/scankit/scan_item.h"
#include "platform/runloop/thread_affinity.h"

#include <QMetaType>
#include <QString>
#include <QValidator>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::app {

using ScanItemList = std::vector<std::shared_ptr<scankit::QDMScanItem>>;

// An image of the program's artwork, by its name ("Stop Running Scan", "Scan This Mac", ...).
struct ImageName {
    QString name;
    friend bool operator==(const ImageName&, const ImageName&) = default;
};

// One row of the scan-items editor: the text shown and the scan item behind it.
class QDMDisplayItem {
  public:
    // A new item: empty name, a new empty scan item.
    QDMDisplayItem();
    // None when either is missing (a null item).
    static std::optional<QDMDisplayItem>
    displayItemWithName(const QString& name, std::shared_ptr<scankit::QDMScanItem> scanItem);

    const QString& displayName() const { return displayName_; }
    void setDisplayName(QString name) { displayName_ = std::move(name); }
    const std::shared_ptr<scankit::QDMScanItem>& scanItem() const { return scanItem_; }
    void setScanItem(std::shared_ptr<scankit::QDMScanItem> item) { scanItem_ = std::move(item); }

    // The display names compared by the locale's rules, case ignored: <0, 0 or >0.
    int compare(const QDMDisplayItem& other) const;
    bool isEqualToDisplayItem(const QDMDisplayItem& other) const { return compare(other) == 0; }
    friend bool operator==(const QDMDisplayItem& a, const QDMDisplayItem& b) {
        return a.isEqualToDisplayItem(b);
    }

  private:
    QString displayName_;
    std::shared_ptr<scankit::QDMScanItem> scanItem_;
};

using DisplayItemList = std::vector<QDMDisplayItem>;

using ValueTransformer = std::function<QVariant(const QVariant&)>;

// Name to transformer, for the whole program.
class ValueTransformerRegistry {
  public:
    static ValueTransformerRegistry& shared();
    void setValueTransformerForName(ValueTransformer transformer, const QString& name);
    // Null when no transformer has the name.
    const ValueTransformer* valueTransformerForName(const QString& name) const;
    // The named transformer's value; an invalid QVariant when no transformer has the name.
    QVariant transformedValue(const QString& name, const QVariant& value) const;

  private:
    std::vector<std::pair<QString, ValueTransformer>> transformers_;
};

// Registers the nine named transformers in the shared registry.
void registerDefaultValueTransformers();

// The transformer functions themselves.
QVariant displayablePathTransform(const QVariant& path);
QVariant windowTitleTransform(const QVariant& title);
QVariant scanButtonTitleTransform(const QVariant& running);
QVariant workspaceIconForPathTransform(const QVariant& path);
QVariant scanItemsToDisplayItemsTransform(const QVariant& scanItems);
QVariant logButtonEnabledTransform(const QVariant& url);
QVariant contextualScanButtonTitleTransform(const QVariant& running);
QVariant scanNowImageTransform(const QVariant& running);
QVariant scanViewToggleImageTransform(const QVariant& running);

// Made per scan (not registered): "Calculating..." while the scan counts its items, otherwise
// its remaining files with grouping separators, whatever value it is given.
ValueTransformer scanItemsRemainingTransformer(std::shared_ptr<scankit::QDMScan> scan);

// The exclusion cells' validator. While the user types every text is let through
// (Intermediate); only a text the scan kit accepts as an exclusion rule is Acceptable, so the
// edit cannot end on an empty or invalid text.
class QDMExclusionsFormatter : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int& position) const override;
    // The value for a finished edit: a copy of the text, or none with the localized error
    // "Invalid excluded item. Do you wish to continue editing?".
    static std::optional<QString> objectValueForString(const QString& text,
                                                       QString* errorDescription = nullptr);
};

// The progress shown for a run: the real progress squared, never going back during a run, 0
// outside one. Observers hear every set of the display value (the resets too).
class QDMProgressIndicatorController {
  public:
    using Observer = std::function<void(double displayProgress)>;

    bool inProgress() const { return inProgress_; }
    // Stores the flag, then sets the display value to 0.
    void setInProgress(bool inProgress);
    double realProgress() const { return realProgress_; }
    // Stores the value and maps it onto the display value.
    void setRealProgress(double progress);
    // The stored display value during a run, 0 otherwise.
    double displayProgress() const { return inProgress_ ? displayProgress_ : 0.0; }
    void setDisplayProgress(double progress);
    void setObserver(Observer observer) { observer_ = std::move(observer); }

  private:
    bool inProgress_ = false;
    double realProgress_ = 0.0;
    double displayProgress_ = 0.0;
    Observer observer_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app

Q_DECLARE_METATYPE(tavrel::app::ScanItemList)
Q_DECLARE_METATYPE(tavrel::app::DisplayItemList)
Q_DECLARE_METATYPE(tavrel::app::ImageName)
