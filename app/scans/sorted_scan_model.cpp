/*
 * Keeps a sorted copy of the manager's scans and reports each difference to Qt views as a
 * single-row removal, insertion or move, so that views can follow rows instead of being reset. A
 * notification or a name change only triggers synchronize(), which ignores what the event carries
 * and compares rows_ with manager_.scans() afresh. rows_ holds the order shown, and nameObservers_
 * gains an entry when a row is inserted and loses it when the row is removed.
 */
#include "app/scans/sorted_scan_model.h"

#include "clients/scanserver/scan_server_constants.h"
#include "desktop/qt/object_thread.h"
#include "outside/scankit/scan_keys.h"

#include <algorithm>

namespace tavrel::app {

// Unknown groups share rank 100, so they follow the three known ones and are sorted among
// themselves by name alone.
int groupRank(std::uint32_t group) {
    switch (group) {
    case scankit::QDMScanGroupDefault:
        return 1;
    case scankit::QDMScanGroupUser:
        return 2;
    case scankit::QDMScanGroupSystem:
        return 3;
    default:
        return 100;
    }
}

bool scanComesBefore(const scanclient::ClientScan& left, const scanclient::ClientScan& right,
                     const QCollator& collator) {
    const int leftRank = groupRank(left.group());
    const int rightRank = groupRank(right.group());
    if (leftRank != rightRank) {
        return leftRank < rightRank;
    }
    // Names that compare equal give false both ways, as the sort's strict weak ordering needs.
    return collator.compare(QString::fromStdString(left.name()),
                            QString::fromStdString(right.name())) < 0;
}

SortedScanModel::SortedScanModel(KVQScanManager& manager, QObject* parent)
    : QAbstractListModel(parent), manager_(manager) {
    collator_.setCaseSensitivity(Qt::CaseInsensitive);
    for (const std::string_view name :
         {kKVQScanAddedNotification, kKVQScanRemovedNotification, kKVQScanUpdatedNotification,
          scankit::kKVQSystemScansAddedNotification,
          scanclient::kKVQSystemScansRemovedNotification}) {
        observers_.push_back(notify::LocalNotificationCenter::defaultCenter().addObserver(
            std::string(name), &manager_,
            [this](const notify::LocalNotification&) { synchronize(); }));
    }
    // Takes in the scans the manager already holds, without waiting for a first notification.
    synchronize();
}

SortedScanModel::~SortedScanModel() = default;

int SortedScanModel::rowCount(const QModelIndex& parent) const {
    checkObjectThread(*this);
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant SortedScanModel::data(const QModelIndex& index, int role) const {
    checkObjectThread(*this);
    const ScanPtr scan = index.isValid() ? scanAtRow(index.row()) : nullptr;
    if (!scan) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(scan->name());
    case kIdentifierRole:
        return QString::fromStdString(scan->identifier());
    case kGroupRole:
        return static_cast<qulonglong>(scan->group());
    default:
        return {};
    }
}

ScanPtr SortedScanModel::scanAtRow(int row) const {
    checkObjectThread(*this);
    return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row] : nullptr;
}

void SortedScanModel::synchronize() {
    checkObjectThread(*this);
    std::vector<ScanPtr> desired = manager_.scans();
    // Stable, so scans of equal rank and name keep the manager's order and do not swap rows
    // between calls.
    std::stable_sort(desired.begin(), desired.end(),
                     [this](const ScanPtr& left, const ScanPtr& right) {
                         return scanComesBefore(*left, *right, collator_);
                     });
    // Runs from the end, so erasing a row does not shift those still to be checked.
    for (int row = static_cast<int>(rows_.size()) - 1; row >= 0; --row) {
        if (std::find(desired.begin(), desired.end(), rows_[row]) == desired.end()) {
            beginRemoveRows(QModelIndex(), row, row);
            // The key is the row's raw pointer, so it is read before the row is erased.
            nameObservers_.erase(rows_[row].get());
            rows_.erase(rows_.begin() + row);
            endRemoveRows();
        }
    }
    // Rows before `row` already stand where they belong, so a misplaced scan is found after it.
    for (int row = 0; row < static_cast<int>(desired.size()); ++row) {
        const auto found = std::find(rows_.begin(), rows_.end(), desired[row]);
        if (found == rows_.end()) {
            beginInsertRows(QModelIndex(), row, row);
            rows_.insert(rows_.begin() + row, desired[row]);
            endInsertRows();
            nameObservers_[desired[row].get()] = desired[row]->addObserver(
                std::string(scankit::QDMScanNameKey),
                [this](std::string_view, const pl::Value&, const pl::Value&) { synchronize(); });
            continue;
        }
        // `from` is never below `row`, so `row` is also the destination Qt expects. With rows A,
        // B, C and C renamed to sort first, C moves from 2 to 0 and A and B then stand right.
        const int from = static_cast<int>(found - rows_.begin());
        if (from != row) {
            beginMoveRows(QModelIndex(), from, from, QModelIndex(), row);
            ScanPtr moved = *found;
            rows_.erase(found);
            rows_.insert(rows_.begin() + row, std::move(moved));
            endMoveRows();
        }
    }
    // A rename may leave the order as it was, so views are told to read all rows again. An empty
    // list has no valid last index.
    if (!rows_.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
    }
}

} // namespace tavrel::app
