// The scan list as views show it: the model's scans sorted by group (the default scan, the
// user's scans, system scans, any other group) and then by name, compared as the user's locale
// compares text, ignoring case. It follows the model's local notifications and every scan's name,
// and a "KVQScanUpdated" (a regroup, say) places that scan anew.
//
// Rows: Qt::DisplayRole the name, kIdentifierRole the identifier, kGroupRole the group.
//
// Threads: the GUI thread only.
#pragma once

#include "app/scans/scan_manager.h"

#include <QAbstractListModel>
#include <QCollator>
#include <map>

namespace tavrel::app {

// The rank of a group in the list: 1 (default) first, then 4 (user), 2 (system), others.
int groupRank(std::uint32_t group);
// Whether `left` comes before `right` in the list.
bool scanComesBefore(const scanclient::ClientScan& left, const scanclient::ClientScan& right,
                     const QCollator& collator);

class SortedScanModel final : public QAbstractListModel {
  public:
    static constexpr int kIdentifierRole = Qt::UserRole;
    static constexpr int kGroupRole = Qt::UserRole + 1;

    explicit SortedScanModel(KVQScanManager& manager, QObject* parent = nullptr);
    ~SortedScanModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    ScanPtr scanAtRow(int row) const;
    // Brings the rows in line with the model's list: removes, inserts and moves rows.
    void synchronize();

  private:
    KVQScanManager& manager_;
    QCollator collator_;
    std::vector<ScanPtr> rows_;
    std::map<const scanclient::ClientScan*, notify::ObserverRegistration> nameObservers_;
    std::vector<notify::LocalNotificationCenter::Registration> observers_;
};

} // namespace tavrel::app
