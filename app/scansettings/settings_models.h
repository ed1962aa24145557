// The three lists the scan settings pop-over edits, as item models that views show and tests
// drive without a view: a scan's exclusions, its scan items and its schedule's times. Each
// writes through to the scan in place and tells the EditedScan what changed.
//
// Drags go through the models' mime functions. Exclusions travel under the private type
// kExclusionRulePboardType (a binary property-list array of paths) and scan items as
// "text/uri-list" (local file URLs), which is also what a file manager drops. Rows dragged out
// of a table and dropped where nothing takes them are removed through
// removeObjectsDraggedFromTableView (QDMPoofableTableView calls it).
//
// A drop is "from the table itself" when its mime data is the one this model made for the drag
// in progress. Drop targets are rows as Qt proposes them: a row between rows, or the row of the
// item dropped on (the drop then falls above it), or past the end.
//
// Threads: the GUI thread only.
#pragma once

#include "app/scansettings/edited_scan.h"
#include "outside/scankit/gjx_time.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

class QMimeData;

namespace tavrel::app {

class QDMPoofableTableView;

inline constexpr const char* kExclusionRulePboardType = "QDMExclusionRulePboardType";
inline constexpr const char* kFileNamesPboardType = "text/uri-list";

// The first free placeholder for a new exclusion: "/Users/Shared-<n>/" with n from `counter`
// on (the counter is advanced past every number used), skipping numbers whose placeholder is an
// exclusion already, compared ignoring case.
std::string nextExclusionPlaceholder(unsigned long& counter, const std::vector<std::string>& paths);

// The local paths of file URLs on a drop; none when it carries no file names.
std::vector<std::string> droppedFilePaths(const QMimeData* data);

// The scan's exclusions, shown sorted by path. The configuration is rewritten in that order on
// every change.
class ExclusionsModel : public QAbstractListModel {
  public:
    explicit ExclusionsModel(EditedScan& scan, QObject* parent = nullptr);

    std::vector<std::string> paths() const { return rows_; }
    std::string pathAt(int row) const;
    // Adds a path and answers its row.
    int addPath(const std::string& path);
    void setPathAt(int row, const std::string& path);
    // Removes the rows given (any order, repeats ignored).
    void removeRowsAt(std::vector<int> rows);
    // The configuration's exclusions read again (another editor changed them).
    void reload();

    // Whether the table takes edits and drops (the scan is idle and may be edited).
    bool isEnabled() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override;
    Qt::DropActions supportedDragActions() const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    // The rows the last accepted drop left its paths in, to be selected.
    const std::vector<int>& lastDropRows() const { return lastDropRows_; }
    void removeObjectsDraggedFromTableView();

  private:
    void store();
    void setRows(std::vector<std::string> rows);
    std::vector<int> rowsOf(const std::vector<std::string>& paths) const;

    EditedScan& scan_;
    std::vector<std::string> rows_;
    mutable QPointer<QMimeData> dragData_;
    mutable std::vector<std::string> draggedPaths_;
    mutable std::vector<int> draggedIndexes_;
    std::vector<int> lastDropRows_;
};

// The scope's scan items in the scope's order: the display text, and a check box for whether
// the item is scanned.
class ScanItemsModel : public QAbstractListModel {
  public:
    explicit ScanItemsModel(EditedScan& scan, QObject* parent = nullptr);

    std::vector<std::string> paths() const;
    // Appends the paths, as adding through the open panel does.
    void appendPaths(const std::vector<std::string>& paths);
    void removeRowsAt(std::vector<int> rows);
    bool isEnabled() const;
    // A scope of all local volumes needs no item; any other needs one.
    bool isScopeValid() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override;
    Qt::DropActions supportedDragActions() const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    void removeObjectsDraggedFromTableView();

  private:
    void insertPaths(const std::vector<std::string>& paths, std::size_t index);
    void removeItems(const std::vector<int>& rows);

    EditedScan& scan_;
    mutable QPointer<QMimeData> dragData_;
    mutable std::vector<int> draggedIndexes_;
};

// The schedule's times of day, sorted when the model is made; new times go to the end.
class ScheduledTimesModel : public QAbstractListModel {
  public:
    static constexpr int kMostTimes = 24;

    explicit ScheduledTimesModel(EditedScan& scan, QObject* parent = nullptr);

    std::vector<scankit::GJXTime> times() const { return times_; }
    scankit::GJXTime timeAt(int row) const;
    bool canAddTime() const { return times_.size() < static_cast<std::size_t>(kMostTimes); }
    // Adds a time (nothing at kMostTimes) and answers its row, -1 when none was added.
    int addTime(scankit::GJXTime time);
    void setTimeAt(int row, scankit::GJXTime time);
    void removeRowsAt(std::vector<int> rows);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    void store();

    EditedScan& scan_;
    std::vector<scankit::GJXTime> times_;
};

} // namespace tavrel::app
