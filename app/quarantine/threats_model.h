// The Quarantine Manager's table models: QDMThreatsTableModel shows the adaptor's rows (one
// reset per applied batch, so a burst of list messages costs one change), and
// QDMThreatsArrayController arranges them (sort descriptors, with the date of detection always a
// key, newest first unless asked otherwise).
//
// Threads: the GUI thread.
#pragma once

#include "app/quarantine/quarantine_adaptor.h"

#include <QAbstractTableModel>
#include <QItemSelectionModel>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <vector>

namespace tavrel::app {

class QDMThreatsTableModel : public QAbstractTableModel {
  public:
    enum Column { ThreatColumn = 0, FileColumn, DateColumn, ActionColumn, ColumnCount };
    // The row's threat identifier (quint64), and the row object itself (its index in the
    // adaptor's list, int).
    static constexpr int kThreatIdRole = Qt::UserRole + 1;
    static constexpr int kRowIndexRole = Qt::UserRole + 2;
    // The value the sort descriptors compare: names as text, dates as seconds.
    static constexpr int kSortValueRole = Qt::UserRole + 3;
    // The column's key, for sort descriptors ("ThreatName", "filename", "DateDetected",
    // "actionAvailable").
    static QString keyOfColumn(int column);
    static int columnOfKey(const QString& key);

    explicit QDMThreatsTableModel(QDMQuarantineManagerAdaptor& adaptor, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    const QDMQuarantineManagerAdaptor::Row& rowAt(int row) const;
    // The action column of every row changed (a clean-up started or ended).
    void actionsChanged();

    // Brackets one change of the row list.
    void threatsWillChange() { beginResetModel(); }
    void threatsDidChange();

  private:
    void advanceProgress();

    QDMQuarantineManagerAdaptor& adaptor_;
    // The indicator of rows being cleaned up turns while any is.
    QTimer progressTimer_;
    int progressPhase_ = 0;
};

class QDMThreatsArrayController : public QSortFilterProxyModel {
  public:
    struct SortDescriptor {
        QString key;
        bool ascending = false;
        friend bool operator==(const SortDescriptor&, const SortDescriptor&) = default;
    };

    explicit QDMThreatsArrayController(QObject* parent = nullptr);

    // Applies the date rule (see the header of this file) and sorts.
    void setSortDescriptors(std::vector<SortDescriptor> descriptors);
    const std::vector<SortDescriptor>& sortDescriptors() const { return descriptors_; }
    // The header's sort: one descriptor on the column's key.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

  private:
    std::vector<SortDescriptor> descriptors_;
    // The source column of each descriptor (-1: not a column), in the same order.
    std::vector<int> descriptorColumns_;
};

// The adaptor's hold on the table's selection: by threat identifier, through the arranged rows.
ThreatSelectionAccess selectionAccessFor(QItemSelectionModel& selection,
                                         QDMThreatsArrayController& arranged);
// The arranged rows' identifiers of the selection, in arranged order.
std::vector<std::uint64_t> selectedThreatIDs(const QItemSelectionModel& selection);

} // namespace tavrel::app
