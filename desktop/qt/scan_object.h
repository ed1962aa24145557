// The Qt face of one scan of the scan kit (a ClientScan of the scan client, or any QDMScan): one
// signal per observable key of the kit, each with the old and the new value, so that views bind
// to a scan as they bind to any QObject.
//
// Values arrive as QVariant: numbers as qlonglong or double, flags as bool, texts as QString,
// dates as QDateTime, absent values as an invalid QVariant.
//
// Threads: the object lives on the GUI thread. The kit announces a change on the thread that
// made it; a change made on another thread reaches the signals through the object's thread.
#pragma once

#include "platform/notify/observer_registration.h"

#include <QObject>
#include <QVariant>
#include <memory>
#include <string_view>

// Declared only: moc reads this header and cannot parse the kit's C++20 headers.
namespace scankit {
class QDMScan;
}
namespace pl {
class Value;
}

namespace tavrel::app {

// A property-list value as the signals carry it.
QVariant variantOf(const pl::Value& value);

class ScanObject : public QObject {
    Q_OBJECT

  public:
    explicit ScanObject(std::shared_ptr<scankit::QDMScan> scan, QObject* parent = nullptr);
    const std::shared_ptr<scankit::QDMScan>& scan() const { return scan_; }

  signals:
    void executionStateChanged(const QVariant& oldValue, const QVariant& newValue);
    void startedByPIDChanged(const QVariant& oldValue, const QVariant& newValue);
    void threatsChanged(const QVariant& oldValue, const QVariant& newValue);
    void errorsChanged(const QVariant& oldValue, const QVariant& newValue);
    void filesRemainingChanged(const QVariant& oldValue, const QVariant& newValue);
    void filesScannedChanged(const QVariant& oldValue, const QVariant& newValue);
    void largeFileChanged(const QVariant& oldValue, const QVariant& newValue);
    void largeFileNameChanged(const QVariant& oldValue, const QVariant& newValue);
    void amountCompletedChanged(const QVariant& oldValue, const QVariant& newValue);
    void lastLogChanged(const QVariant& oldValue, const QVariant& newValue);
    void nameChanged(const QVariant& oldValue, const QVariant& newValue);
    void isRunningChanged(const QVariant& oldValue, const QVariant& newValue);
    void lastScannedChanged(const QVariant& oldValue, const QVariant& newValue);
    void logPathChanged(const QVariant& oldValue, const QVariant& newValue);

  private:
    void announce(std::string_view key, const QVariant& oldValue, const QVariant& newValue);

    std::shared_ptr<scankit::QDMScan> scan_;
    tavrel::notify::ObserverRegistration observing_;
};

} // namespace tavrel::app
