/*
 * Passes the changes of a scan's keys on as Qt signals. The constructor registers one observer on
 * the scan; it converts the old and new values with variantOf on the thread that made the change,
 * then calls announce, directly when that is the object's own thread and through a queued call
 * otherwise. announce looks the key up in a table and emits its signal, so receivers hear of
 * changes from the object's thread.
 */
#include "desktop/qt/scan_object.h"

#include "outside/scankit/scan.h"
#include "outside/scankit/scan_keys.h"

#include <QDateTime>
#include <QPointer>
#include <QThread>
#include <QVariantList>
#include <QVariantMap>

namespace tavrel::app {

// Converts by type and calls itself for the elements of arrays and dictionaries, so nested values
// become nested lists and maps. Null becomes an invalid QVariant.
QVariant variantOf(const pl::Value& value) {
    switch (value.type()) {
    case pl::Type::Null:
        return {};
    case pl::Type::Boolean:
        return value.boolOr(false);
    case pl::Type::Integer:
        // Only numbers too large for a signed 64-bit integer become unsigned: 9223372036854775807
        // stays a qlonglong, 9223372036854775808 becomes a qulonglong.
        if (const auto number = value.ifUnsigned(); number && *number > INT64_MAX) {
            return static_cast<qulonglong>(*number);
        }
        return static_cast<qlonglong>(value.integerOr(0));
    case pl::Type::Real:
        return value.ifReal().value_or(0.0);
    case pl::Type::String:
        return QString::fromStdString(*value.ifString());
    case pl::Type::Data: {
        const pl::Data* bytes = value.ifData();
        // This constructor copies the bytes, so the result does not depend on the lifetime of
        // `value`.
        return QByteArray(reinterpret_cast<const char*>(bytes->data()),
                          static_cast<qsizetype>(bytes->size()));
    }
    case pl::Type::Date:
        // Seconds become whole milliseconds, and anything finer is cut off: 1.5 gives 1500.
        return QDateTime::fromMSecsSinceEpoch(
            static_cast<qint64>(value.ifDate()->unixTime() * 1000.0), Qt::UTC);
    case pl::Type::Array: {
        QVariantList list;
        for (const pl::Value& element : *value.ifArray()) {
            list.push_back(variantOf(element));
        }
        return list;
    }
    case pl::Type::Dictionary: {
        QVariantMap map;
        for (const auto& [key, element] : *value.ifDictionary()) {
            map.insert(QString::fromStdString(key), variantOf(element));
        }
        return map;
    }
    }
    return {};
}

ScanObject::ScanObject(std::shared_ptr<scankit::QDMScan> scan, QObject* parent)
    : QObject(parent), scan_(std::move(scan)) {
    // The observer holds this guarded pointer instead of `this`; it reads as null once the object
    // is destroyed, and the change is then dropped.
    QPointer<ScanObject> self(this);
    observing_ = scan_->addObserver(
        "", [self](std::string_view key, const pl::Value& oldValue, const pl::Value& newValue) {
            // Converted before the thread is looked at, because a queued call runs after this one
            // has returned and needs values of its own.
            const QVariant before = variantOf(oldValue);
            const QVariant after = variantOf(newValue);
            if (self && QThread::currentThread() == self->thread()) {
                self->announce(key, before, after);
                return;
            }
            // A change made on another thread: the object's thread announces it.
            if (self) {
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, name = std::string(key), before, after] {
                        if (self) {
                            self->announce(name, before, after);
                        }
                    },
                    Qt::QueuedConnection);
            }
        });
}

void ScanObject::announce(std::string_view key, const QVariant& oldValue,
                          const QVariant& newValue) {
    using Signal = void (ScanObject::*)(const QVariant&, const QVariant&);
    // A key without a row here is dropped silently, so a new signal needs its row as well. The
    // pointers to members let one loop emit them all with the same two arguments.
    static const std::pair<std::string_view, Signal> kSignals[] = {
        {scankit::QDMScanExecutionStateKey, &ScanObject::executionStateChanged},
        {scankit::QDMScanStartedByPIDKey, &ScanObject::startedByPIDChanged},
        {scankit::QDMScanThreatsKey, &ScanObject::threatsChanged},
        {scankit::QDMScanErrorsKey, &ScanObject::errorsChanged},
        {scankit::QDMScanFilesRemainingKey, &ScanObject::filesRemainingChanged},
        {scankit::QDMScanFilesScannedKey, &ScanObject::filesScannedChanged},
        {scankit::QDMScanLargeFileKey, &ScanObject::largeFileChanged},
        {scankit::QDMScanLargeFileNameKey, &ScanObject::largeFileNameChanged},
        {scankit::QDMScanAmountCompletedKey, &ScanObject::amountCompletedChanged},
        {scankit::QDMScanLastLogKey, &ScanObject::lastLogChanged},
        {scankit::QDMScanNameKey, &ScanObject::nameChanged},
        {scankit::QDMScanIsRunningKey, &ScanObject::isRunningChanged},
        {scankit::QDMScanLastScannedKey, &ScanObject::lastScannedChanged},
        {scankit::QDMScanLogPathKey, &ScanObject::logPathChanged},
    };
    for (const auto& [name, signal] : kSignals) {
        if (name == key) {
            (this->*signal)(oldValue, newValue);
            return;
        }
    }
}

} // namespace tavrel::app
