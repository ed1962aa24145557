/*
 * Turns scan-model values into the texts, images and rows that the windows show.
 * registerDefaultValueTransformers fills one shared registry, and transformedValue then finds a
 * function by name and passes it a QVariant, so registration has to come before the first lookup.
 * The transformers that depend on a running flag read it through flagOf, which makes a missing
 * value count as not running. The exclusion validator and the progress controller work outside the
 * registry and check their thread on entry to validate and to the progress setters.
 */
#include "desktop/qt/transformers.h"

#include "desktop/common/text_lookup.h"
#include "desktop/qt/object_thread.h"
#include "outside/scankit/exclusion.h"
#include "outside/scankit/file_manager.h"
#include "outside/scankit/scan_keys.h"

#include <QCollator>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QIcon>
#include <QLocale>
#include <QUrl>
#include <algorithm>

namespace tavrel::app {
namespace {

QString localized(std::string_view english) {
    return QString::fromStdString(localizedString(english));
}

// A number or flag as a bool; nil and anything else is NO.
bool flagOf(const QVariant& value) {
    // canConvert looks at the type and not the content, so a string also reaches toBool, which
    // takes "", "0" and "false" as false and other text as true.
    return value.isValid() && (value.typeId() == QMetaType::Bool || value.canConvert<int>()) &&
           value.toBool();
}

// The path without its last component, as the path texts count it: "/a/b" gives "/a", "/a"
// and "/" give "/", a name without a slash gives "".
QString parentPath(const QString& path) {
    QString trimmed = path;
    // Trailing slashes go first, so "/a/b/" gives "/a" and not "/a/b"; the size test keeps "/"
    // from shrinking to an empty text.
    while (trimmed.size() > 1 && trimmed.endsWith('/')) {
        trimmed.chop(1);
    }
    const qsizetype slash = trimmed.lastIndexOf('/');
    if (slash < 0) {
        return {};
    }
    return slash == 0 ? QStringLiteral("/") : trimmed.left(slash);
}

} // namespace

QDMDisplayItem::QDMDisplayItem()
    : scanItem_(std::make_shared<scankit::QDMScanItem>(std::string(), false)) {}

std::optional<QDMDisplayItem>
QDMDisplayItem::displayItemWithName(const QString& name,
                                    std::shared_ptr<scankit::QDMScanItem> scanItem) {
    // Only a null QString is refused here; an empty but non-null name still makes a row.
    if (name.isNull() || !scanItem) {
        return std::nullopt;
    }
    QDMDisplayItem item;
    item.displayName_ = name;
    item.scanItem_ = std::move(scanItem);
    return item;
}

// Equality of rows rests on this too, so two rows whose names differ only in case are equal even
// when they hold different scan items.
int QDMDisplayItem::compare(const QDMDisplayItem& other) const {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator.compare(displayName_, other.displayName_);
}

ValueTransformerRegistry& ValueTransformerRegistry::shared() {
    static ValueTransformerRegistry registry;
    return registry;
}

// Replacing in place keeps each name unique, so registering the defaults twice adds nothing.
void ValueTransformerRegistry::setValueTransformerForName(ValueTransformer transformer,
                                                          const QString& name) {
    for (auto& [known, existing] : transformers_) {
        if (known == name) {
            existing = std::move(transformer);
            return;
        }
    }
    transformers_.emplace_back(name, std::move(transformer));
}

// The pointer leads into the vector's storage: registering a new name may move the entries and
// leave it dangling, so use it at once and don't keep it.
const ValueTransformer*
ValueTransformerRegistry::valueTransformerForName(const QString& name) const {
    for (const auto& [known, transformer] : transformers_) {
        if (known == name) {
            return &transformer;
        }
    }
    return nullptr;
}

QVariant ValueTransformerRegistry::transformedValue(const QString& name,
                                                    const QVariant& value) const {
    const ValueTransformer* transformer = valueTransformerForName(name);
    return transformer != nullptr ? (*transformer)(value) : QVariant();
}

void registerDefaultValueTransformers() {
    ValueTransformerRegistry& registry = ValueTransformerRegistry::shared();
    const std::pair<const char*, ValueTransformer> named[] = {
        {"QDMDisplayablePathTransformer", displayablePathTransform},
        {"QDMWindowTitleTransformer", windowTitleTransform},
        {"QDMScanButtonTitleTransformer", scanButtonTitleTransform},
        {"QDMWorkspaceIconForPathTransformer", workspaceIconForPathTransform},
        {"QDMScanItemsToDisplayItemsTransformer", scanItemsToDisplayItemsTransform},
        {"QDMLogButtonEnabledTransformer", logButtonEnabledTransform},
        {"QDMContextualScanButtonTitleTransformer", contextualScanButtonTitleTransform},
        {"QDMScanNowImageTransformer", scanNowImageTransform},
        {"QDMScanViewToggleImageTransformer", scanViewToggleImageTransform},
    };
    for (const auto& [name, transformer] : named) {
        registry.setValueTransformerForName(transformer, QString::fromLatin1(name));
    }
}

QVariant displayablePathTransform(const QVariant& value) {
    const QString path = value.toString();
    const QString displayName = QString::fromStdString(
        scankit::QDMFileManager::defaultManager().displayNameAtPath(path.toStdString()));
    const QString parent = parentPath(path);
    // The empty path is its own parent and leaves here together with the root; "/a/b" goes on and,
    // with the display name "b", reads "b in /a" in the untranslated format.
    if (path == QStringLiteral("/") || parent == path) {
        return displayName;
    }
    return QString::fromStdString(
        localizedFormat("%@ in %@", displayName.toStdString(), parent.toStdString()));
}

QVariant windowTitleTransform(const QVariant& value) {
    if (!value.isValid() || value.isNull()) {
        return QString();
    }
    // 0x2014 is the Unicode em dash, which fills %C between the title and the localized program
    // name.
    return QString::fromStdString(fillFormatWith("%@ %C %@", value.toString().toStdString(), 0x2014,
                                                 localizedString("Tavrel Anti-Virus")));
}

QVariant scanButtonTitleTransform(const QVariant& running) {
    return localized(flagOf(running) ? "Stop Scan" : "Start Scan");
}

QVariant workspaceIconForPathTransform(const QVariant& path) {
    const scankit::QDMFileManager& files = scankit::QDMFileManager::defaultManager();
    // The begin and end calls bracket the icon lookup, so a return added between them would skip
    // the end call.
    files.beginFilesystemAccess();
    static QFileIconProvider provider;
    const QIcon icon = provider.icon(QFileInfo(path.toString()));
    files.endFilesystemAccess();
    return QVariant::fromValue(icon.pixmap(16, 16));
}

QVariant scanItemsToDisplayItemsTransform(const QVariant& value) {
    DisplayItemList rows;
    // A value of another type yields an empty list here, so the result is then an empty row list
    // and not an invalid QVariant.
    for (const auto& item : value.value<ScanItemList>()) {
        // Null items are dropped, so a row's index need not match its item's index in the input.
        if (item) {
            if (auto row = QDMDisplayItem::displayItemWithName(QString::fromStdString(item->path()),
                                                               item)) {
                rows.push_back(std::move(*row));
            }
        }
    }
    return QVariant::fromValue(rows);
}

QVariant logButtonEnabledTransform(const QVariant& value) {
    // The exact type is required because toUrl would also convert a plain string.
    if (value.typeId() != QMetaType::QUrl) {
        return false;
    }
    const QUrl url = value.toUrl();
    return url.isLocalFile() && scankit::QDMFileManager::defaultManager().fileExistsAtPath(
                                    url.toLocalFile().toStdString());
}

QVariant contextualScanButtonTitleTransform(const QVariant& running) {
    return localized(flagOf(running) ? "Stop Scan" : "Close");
}

QVariant scanNowImageTransform(const QVariant& running) {
    return QVariant::fromValue(ImageName{flagOf(running) ? QStringLiteral("Stop Running Scan")
                                                         : QStringLiteral("Scan This Mac")});
}

QVariant scanViewToggleImageTransform(const QVariant& running) {
    return QVariant::fromValue(ImageName{flagOf(running) ? QStringLiteral("Activity_Stop")
                                                         : QStringLiteral("Start Scan")});
}

// The returned function shares ownership of the scan and keeps it alive as long as any copy of the
// function exists. The scan must not be null, since each call dereferences it and reads its
// current state.
ValueTransformer scanItemsRemainingTransformer(std::shared_ptr<scankit::QDMScan> scan) {
    return [scan = std::move(scan)](const QVariant&) -> QVariant {
        if (scan->executionState() == scankit::QDMScanExecutionStateCounting) {
            return localized("Calculating...");
        }
        return QLocale().toString(static_cast<qulonglong>(scan->filesRemaining()));
    };
}

QValidator::State QDMExclusionsFormatter::validate(QString& input, int&) const {
    checkObjectThread(*this);
    return objectValueForString(input) ? Acceptable : Intermediate;
}

std::optional<QString> QDMExclusionsFormatter::objectValueForString(const QString& text,
                                                                    QString* errorDescription) {
    if (!text.isEmpty() && scankit::QDMPathBasedExclusion::validateRule(text.toStdString())) {
        return text;
    }
    if (errorDescription != nullptr) {
        *errorDescription = localized("Invalid excluded item. Do you wish to continue editing?");
    }
    return std::nullopt;
}

// The flag is stored before the reset so that an observer called from it already sees the new
// state. Passing true again during a run also drops the bar to 0, while the real progress stays as
// it was.
void QDMProgressIndicatorController::setInProgress(bool inProgress) {
    affinity_.check();
    inProgress_ = inProgress;
    setDisplayProgress(0.0);
}

void QDMProgressIndicatorController::setRealProgress(double progress) {
    affinity_.check();
    realProgress_ = progress;
    if (!inProgress_) {
        setDisplayProgress(0.0);
        return;
    }
    // With 0 shown, 0.5 gives 0.25; a later 0.4 gives 0.16 and is ignored, and 0.8 moves the bar
    // to 0.64. The clamp turns 1.2, squared to 1.44, into 1.0.
    const double squared = progress * progress;
    if (!(squared > displayProgress_)) {
        return; // the bar never goes back during a run (nor takes a value that is not a number)
    }
    setDisplayProgress(std::clamp(squared, 0.0, 1.0));
}

// Stores the value as given: the clamp and the rule against going back are in setRealProgress, so
// a direct call bypasses both. The observer gets displayProgress() and not the argument, so
// outside a run it hears 0 whatever was stored.
void QDMProgressIndicatorController::setDisplayProgress(double progress) {
    affinity_.check();
    displayProgress_ = progress;
    if (observer_) {
        observer_(displayProgress());
    }
}

} // namespace tavrel::app
