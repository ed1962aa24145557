/*
 * Three list models put parts of an edited scan into Qt tables. ExclusionsModel and
 * ScheduledTimesModel hold their own copy of the rows and write the whole list back in store(),
 * while ScanItemsModel holds no rows and works directly on the scan's scope. User changes end in
 * scan_.changed with the aspect concerned. For a drag, mimeData notes the dragged rows and the
 * data object; dropMimeData compares that pointer to tell a move within the table from a foreign
 * drop, and removeObjectsDraggedFromTableView deletes the noted rows.
 */
#include "app/scansettings/settings_models.h"

#include "desktop/qt/controls.h"
#include "desktop/qt/object_thread.h"
#include "platform/plist/codec.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QLocale>
#include <QMimeData>
#include <QTime>
#include <QUrl>
#include <algorithm>
#include <set>

namespace tavrel::app {
namespace {

// Paths that differ in case alone fall back to a plain comparison, so two different texts do not
// count as equal and their order is fixed: "/A" comes before "/a".
bool caseInsensitiveLess(const std::string& left, const std::string& right) {
    const int order =
        QString::fromStdString(left).compare(QString::fromStdString(right), Qt::CaseInsensitive);
    return order != 0 ? order < 0 : left < right;
}

// Descending order lets callers remove the rows one by one, as a removal does not shift the rows
// still to come. Rows out of range and repeats are dropped: {1, 4, 4, 9} with a count of 5 gives
// {4, 1}. The sort must precede unique, which finds adjacent repeats only.
std::vector<int> uniqueRowsDescending(std::vector<int> rows, int count) {
    std::erase_if(rows, [count](int row) { return row < 0 || row >= count; });
    std::sort(rows.begin(), rows.end(), std::greater<>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

// The set gives ascending rows and counts a row once even if several of its indexes are passed.
std::vector<int> rowsOfIndexes(const QModelIndexList& indexes) {
    std::set<int> rows;
    for (const QModelIndex& index : indexes) {
        if (index.isValid()) {
            rows.insert(index.row());
        }
    }
    return {rows.begin(), rows.end()};
}

// Where a drop lands: between rows as proposed, above the row dropped on, or past the end.
int proposedRowOf(int row, const QModelIndex& parent, int count) {
    // Qt passes row -1 for a drop on an item or on the empty area. With five rows, a drop on row 2
    // gives 2 and one on the empty area gives 5.
    if (row >= 0) {
        return row;
    }
    return parent.isValid() ? parent.row() : count;
}

// The paths of the private exclusion type; none when the bytes are not an array of texts.
std::optional<std::vector<std::string>> exclusionPathsOf(const QMimeData* data) {
    if (data == nullptr || !data->hasFormat(QString::fromLatin1(kExclusionRulePboardType))) {
        return std::nullopt;
    }
    const QByteArray bytes = data->data(QString::fromLatin1(kExclusionRulePboardType));
    // Another program may have put anything under our type: decode as foreign bytes.
    const pl::DecodeResult decoded = pl::decodeBinary(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                      static_cast<std::size_t>(bytes.size())));
    if (!decoded || !decoded.value->isArray()) {
        return std::nullopt;
    }
    std::vector<std::string> paths;
    for (const pl::Value& entry : *decoded.value->ifArray()) {
        const std::string* path = entry.ifString();
        // One entry that is not a text rejects the whole array. An empty array is valid and gives
        // an empty list, not nullopt.
        if (path == nullptr) {
            return std::nullopt;
        }
        paths.push_back(*path);
    }
    return paths;
}

QByteArray exclusionPboardBytes(const std::vector<std::string>& paths) {
    pl::Array array(paths.begin(), paths.end());
    const pl::EncodeResult encoded = pl::encode(pl::Value(std::move(array)), pl::Format::Binary);
    if (!encoded) {
        return {};
    }
    // The length is passed explicitly because binary data may contain zero bytes, at which a plain
    // C string would end.
    return QByteArray(reinterpret_cast<const char*>(encoded.bytes->data()),
                      static_cast<qsizetype>(encoded.bytes->size()));
}

// The caller receives ownership of the new object.
QMimeData* fileNamesData(const std::vector<std::string>& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const std::string& path : paths) {
        urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
    }
    data->setUrls(urls);
    return data;
}

} // namespace

// The counter belongs to the caller and moves past every number tried. With the counter at 3 and
// "/Users/Shared-3/" in the list, the result is "/Users/Shared-4/" and the counter is left at 5.
// Case is ignored in the comparison, and the loop ends because the list is finite.
std::string nextExclusionPlaceholder(unsigned long& counter,
                                     const std::vector<std::string>& paths) {
    for (;;) {
        const std::string placeholder = "/Users/Shared-" + std::to_string(counter++) + "/";
        const QString candidate = QString::fromStdString(placeholder);
        const bool taken = std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
            return QString::fromStdString(path).compare(candidate, Qt::CaseInsensitive) == 0;
        });
        if (!taken) {
            return placeholder;
        }
    }
}

// Leaves out URLs that are not local files or have an empty path. Data that is null or holds no
// URLs gives an empty list, which callers read as no files dropped.
std::vector<std::string> droppedFilePaths(const QMimeData* data) {
    std::vector<std::string> paths;
    if (data == nullptr || !data->hasUrls()) {
        return paths;
    }
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) {
            paths.push_back(url.toLocalFile().toStdString());
        }
    }
    return paths;
}

// --- exclusions

ExclusionsModel::ExclusionsModel(EditedScan& scan, QObject* parent)
    : QAbstractListModel(parent), scan_(scan) {
    reload();
}

// Takes the rows afresh from the configuration without storing or announcing anything. The new
// list is built and sorted beforehand, so the reset encloses just the exchange. Views lose their
// selection in a reset.
void ExclusionsModel::reload() {
    checkObjectThread(*this);
    std::vector<std::string> rows;
    for (const auto& item : scan_.scan()->configuration()->exclusionItems()) {
        rows.push_back(item.path());
    }
    std::stable_sort(rows.begin(), rows.end());
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

std::string ExclusionsModel::pathAt(int row) const {
    checkObjectThread(*this);
    return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row] : std::string();
}

bool ExclusionsModel::isEnabled() const {
    checkObjectThread(*this);
    return !scan_.isRunning() && scan_.isEditable();
}

// Rebuilds the exclusion items from the paths and replaces the whole list in the configuration, so
// rows_ must be complete and in its final order before the call.
void ExclusionsModel::store() {
    std::vector<scankit::QDMExclusionItem> items;
    for (const std::string& path : rows_) {
        items.emplace_back(path);
    }
    scan_.scan()->configuration()->setExclusionItems(items);
    scan_.changed(ScanAspect::Configuration);
}

// Replaces the rows with `rows` sorted, as one layout change that keeps no persistent index
// meaningful beyond its text (the rows are values).
void ExclusionsModel::setRows(std::vector<std::string> rows) {
    std::stable_sort(rows.begin(), rows.end());
    const int oldCount = static_cast<int>(rows_.size());
    const int newCount = static_cast<int>(rows.size());
    // Rows are added or removed at the end until the number fits, and then all are reported as
    // changed. Going from 5 rows to 7 inserts 5 to 6, going from 7 to 5 removes 5 to 6. The
    // inserted rows are empty texts until rows_ is replaced below.
    if (newCount < oldCount) {
        beginRemoveRows({}, newCount, oldCount - 1);
        rows_.resize(static_cast<std::size_t>(newCount));
        endRemoveRows();
    } else if (newCount > oldCount) {
        beginInsertRows({}, oldCount, newCount - 1);
        rows_.resize(static_cast<std::size_t>(newCount));
        endInsertRows();
    }
    rows_ = std::move(rows);
    // An empty list has no valid index to report.
    if (newCount > 0) {
        emit dataChanged(index(0), index(newCount - 1));
    }
    store();
}

// Finds a row for each path and uses no row twice, so equal paths get different rows: {a, a} in
// the rows {a, a, b} gives 0 and 1. Paths that are not found are left out, and the result is
// ascending.
std::vector<int> ExclusionsModel::rowsOf(const std::vector<std::string>& paths) const {
    std::vector<int> rows;
    std::vector<bool> used(rows_.size(), false);
    for (const std::string& path : paths) {
        for (std::size_t row = 0; row < rows_.size(); ++row) {
            if (!used[row] && rows_[row] == path) {
                used[row] = true;
                rows.push_back(static_cast<int>(row));
                break;
            }
        }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

int ExclusionsModel::addPath(const std::string& path) {
    checkObjectThread(*this);
    std::vector<std::string> rows = rows_;
    rows.push_back(path);
    setRows(std::move(rows));
    // Sorting may have moved the new path away from the end, so its row is looked up. If the path
    // was there already, the first of the equal rows is returned.
    const std::vector<int> placed = rowsOf({path});
    return placed.empty() ? -1 : placed.front();
}

void ExclusionsModel::setPathAt(int row, const std::string& path) {
    checkObjectThread(*this);
    if (row < 0 || row >= static_cast<int>(rows_.size())) {
        return;
    }
    std::vector<std::string> rows = rows_;
    rows[static_cast<std::size_t>(row)] = path;
    // The rows are sorted again, so the changed path may end up in another row and the caller's
    // row number may then stand for a different path.
    setRows(std::move(rows));
}

void ExclusionsModel::removeRowsAt(std::vector<int> rows) {
    checkObjectThread(*this);
    const std::vector<int> gone = uniqueRowsDescending(std::move(rows), rowCount());
    if (gone.empty()) {
        return;
    }
    // Works because the rows are in descending order. Each removal is reported on its own, since
    // the rows need not be adjacent, and the list is stored once at the end.
    for (int row : gone) {
        beginRemoveRows({}, row, row);
        rows_.erase(rows_.begin() + row);
        endRemoveRows();
    }
    store();
}

int ExclusionsModel::rowCount(const QModelIndex& parent) const {
    checkObjectThread(*this);
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ExclusionsModel::data(const QModelIndex& index, int role) const {
    checkObjectThread(*this);
    // Rejects foreign, stale or out-of-range indexes, so the row can be used on rows_ without a
    // further test.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    if (role == Qt::DisplayRole || role == Qt::EditRole || role == Qt::ToolTipRole) {
        return QString::fromStdString(rows_[static_cast<std::size_t>(index.row())]);
    }
    return {};
}

bool ExclusionsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    checkObjectThread(*this);
    if (role != Qt::EditRole || !index.isValid() || !isEnabled()) {
        return false;
    }
    setPathAt(index.row(), value.toString().toStdString());
    return true;
}

Qt::ItemFlags ExclusionsModel::flags(const QModelIndex& index) const {
    checkObjectThread(*this);
    if (!index.isValid()) {
        // The invalid index stands for the area outside the rows; without this flag a drop could
        // not land there.
        return isEnabled() ? Qt::ItemIsDropEnabled : Qt::NoItemFlags;
    }
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    if (isEnabled()) {
        flags |= Qt::ItemIsEnabled | Qt::ItemIsEditable | Qt::ItemIsDropEnabled;
    }
    return flags;
}

// Drops may copy or move, which lets other sources deliver by copy, while drags that start here
// offer a move only.
Qt::DropActions ExclusionsModel::supportedDropActions() const {
    checkObjectThread(*this);
    return Qt::CopyAction | Qt::MoveAction;
}

Qt::DropActions ExclusionsModel::supportedDragActions() const {
    checkObjectThread(*this);
    return Qt::MoveAction;
}

QStringList ExclusionsModel::mimeTypes() const {
    checkObjectThread(*this);
    return {QString::fromLatin1(kExclusionRulePboardType),
            QString::fromLatin1(kFileNamesPboardType)};
}

// Qt asks for this when a drag starts. Rows, paths and the data pointer are remembered so that a
// later drop or removal can tell what was dragged. The paths are kept besides the rows because
// removal here goes by text. The caller owns the returned object.
QMimeData* ExclusionsModel::mimeData(const QModelIndexList& indexes) const {
    checkObjectThread(*this);
    draggedIndexes_ = rowsOfIndexes(indexes);
    draggedPaths_.clear();
    for (int row : draggedIndexes_) {
        draggedPaths_.push_back(rows_[static_cast<std::size_t>(row)]);
    }
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(kExclusionRulePboardType),
                  exclusionPboardBytes(draggedPaths_));
    dragData_ = data;
    return data;
}

bool ExclusionsModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                      const QModelIndex&) const {
    checkObjectThread(*this);
    // A drag from this table is accepted before the enabled state is looked at; dropMimeData tests
    // that state itself.
    if (data != nullptr && data == dragData_) {
        return true;
    }
    if (!isEnabled() || data == nullptr) {
        return false;
    }
    return !droppedFilePaths(data).empty() || exclusionPathsOf(data).has_value();
}

// The list is always sorted, so the proposed row plays no part in where the paths land. All
// changes are made on a copy, and setRows shows and stores them in one go.
bool ExclusionsModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row,
                                   int column, const QModelIndex& parent) {
    checkObjectThread(*this);
    if (!isEnabled() || !canDropMimeData(data, action, row, column, parent)) {
        return false;
    }
    std::vector<std::string> rows = rows_;
    if (data == dragData_) {
        for (const std::string& path : draggedPaths_) {
            // Takes out one row for each dragged path, so another row with the same text stays.
            // The path is added again below, which makes the drop a move and not a duplication.
            if (auto found = std::find(rows.begin(), rows.end(), path); found != rows.end()) {
                rows.erase(found);
            }
        }
        // Forgetting the dragged paths keeps a later removeObjectsDraggedFromTableView from
        // deleting what has just been moved.
        draggedPaths_.clear();
        draggedIndexes_.clear();
    }
    std::vector<std::string> dropped = droppedFilePaths(data);
    // File URLs go before the private type. A drag from this table carries the private type alone
    // and therefore takes the second branch.
    if (!dropped.empty()) {
        std::sort(dropped.begin(), dropped.end(), caseInsensitiveLess);
    } else if (auto paths = exclusionPathsOf(data)) {
        dropped = std::move(*paths);
    } else {
        return false;
    }
    rows.insert(rows.end(), dropped.begin(), dropped.end());
    setRows(std::move(rows));
    // Read after setRows, since sorting decides the rows: "/b" dropped into {"/a", "/c"} gives row
    // 1.
    lastDropRows_ = rowsOf(dropped);
    return true;
}

// Deletes the paths noted by mimeData, one row for each. After a drop inside the table the noted
// paths are empty and the rows stay as they are.
void ExclusionsModel::removeObjectsDraggedFromTableView() {
    checkObjectThread(*this);
    std::vector<std::string> rows = rows_;
    for (const std::string& path : draggedPaths_) {
        if (auto found = std::find(rows.begin(), rows.end(), path); found != rows.end()) {
            rows.erase(found);
        }
    }
    draggedPaths_.clear();
    draggedIndexes_.clear();
    dragData_ = nullptr;
    setRows(std::move(rows));
}

// --- scan items

ScanItemsModel::ScanItemsModel(EditedScan& scan, QObject* parent)
    : QAbstractListModel(parent), scan_(scan) {}

std::vector<std::string> ScanItemsModel::paths() const {
    checkObjectThread(*this);
    std::vector<std::string> paths;
    for (const auto& item : scan_.scan()->scope().scanItems()) {
        paths.push_back(item->path());
    }
    return paths;
}

// A transient scope cannot be changed here even if the scan itself is editable.
bool ScanItemsModel::isEnabled() const {
    checkObjectThread(*this);
    return !scan_.isRunning() && scan_.isEditable() && !scan_.scan()->scope().isTransient();
}

bool ScanItemsModel::isScopeValid() const {
    checkObjectThread(*this);
    const auto& scope = scan_.scan()->scope();
    // A scope that covers all local volumes needs no items of its own.
    return scope.isAllLocalVolumes() || scope.countOfScanItems() > 0;
}

// Inserts the paths in the given order as switched-on items and leaves the announcement to the
// caller. An index past the end is brought back to the end. Two paths at index 3 are reported as
// rows 3 to 4; with no paths the last row would lie before the first, hence the early return.
void ScanItemsModel::insertPaths(const std::vector<std::string>& paths, std::size_t index) {
    if (paths.empty()) {
        return;
    }
    auto& scope = scan_.scan()->scope();
    index = std::min(index, scope.countOfScanItems());
    beginInsertRows({}, static_cast<int>(index), static_cast<int>(index + paths.size() - 1));
    for (std::size_t offset = 0; offset < paths.size(); ++offset) {
        scope.insertObjectInScanItemsAtIndex(
            scankit::QDMScanItem::scanItemWithPathEnabled(paths[offset], true), index + offset);
    }
    endInsertRows();
}

// Like insertPaths, leaves scan_.changed to the caller, so that a move made of a removal and an
// insertion is announced once, when it is complete.
void ScanItemsModel::removeItems(const std::vector<int>& rows) {
    auto& scope = scan_.scan()->scope();
    for (int row : uniqueRowsDescending(rows, rowCount())) {
        beginRemoveRows({}, row, row);
        scope.removeObjectFromScanItemsAtIndex(static_cast<std::size_t>(row));
        endRemoveRows();
    }
}

void ScanItemsModel::appendPaths(const std::vector<std::string>& paths) {
    checkObjectThread(*this);
    insertPaths(paths, scan_.scan()->scope().countOfScanItems());
    scan_.changed(ScanAspect::Scope);
}

void ScanItemsModel::removeRowsAt(std::vector<int> rows) {
    checkObjectThread(*this);
    removeItems(rows);
    scan_.changed(ScanAspect::Scope);
}

// The count comes straight from the scope, so whoever adds or removes scope items must do it
// between the matching begin and end calls, as insertPaths and removeItems do, or the views fall
// out of step.
int ScanItemsModel::rowCount(const QModelIndex& parent) const {
    checkObjectThread(*this);
    return parent.isValid() ? 0 : static_cast<int>(scan_.scan()->scope().countOfScanItems());
}

QVariant ScanItemsModel::data(const QModelIndex& index, int role) const {
    checkObjectThread(*this);
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const auto& item = scan_.scan()->scope().scanItems()[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return QString::fromStdString(item->path());
    case Qt::CheckStateRole:
        return item->isEnabled() ? Qt::Checked : Qt::Unchecked;
    default:
        return {};
    }
}

bool ScanItemsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    checkObjectThread(*this);
    if (role != Qt::CheckStateRole || !index.isValid() || !isEnabled()) {
        return false;
    }
    const auto& item = scan_.scan()->scope().scanItems()[static_cast<std::size_t>(index.row())];
    // A partly checked state counts as switched off. The item is changed in place, so nothing has
    // to be written back, but the scan must still be told.
    item->setEnabled(value.value<Qt::CheckState>() == Qt::Checked);
    emit dataChanged(index, index, {Qt::CheckStateRole});
    scan_.changed(ScanAspect::Scope);
    return true;
}

Qt::ItemFlags ScanItemsModel::flags(const QModelIndex& index) const {
    checkObjectThread(*this);
    if (!index.isValid()) {
        return isEnabled() ? Qt::ItemIsDropEnabled : Qt::NoItemFlags;
    }
    // Items are not editable: the check box can be changed, the path cannot.
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsUserCheckable;
    if (isEnabled()) {
        flags |= Qt::ItemIsEnabled | Qt::ItemIsDropEnabled;
    }
    return flags;
}

Qt::DropActions ScanItemsModel::supportedDropActions() const {
    checkObjectThread(*this);
    return Qt::CopyAction | Qt::MoveAction;
}

Qt::DropActions ScanItemsModel::supportedDragActions() const {
    checkObjectThread(*this);
    return Qt::MoveAction;
}

QStringList ScanItemsModel::mimeTypes() const {
    checkObjectThread(*this);
    return {QString::fromLatin1(kFileNamesPboardType)};
}

// Remembers the rows and the data pointer for the drop. The paths travel as file URLs, so
// droppedFilePaths reads this table's own drags and foreign ones alike.
QMimeData* ScanItemsModel::mimeData(const QModelIndexList& indexes) const {
    checkObjectThread(*this);
    draggedIndexes_ = rowsOfIndexes(indexes);
    std::vector<std::string> dragged;
    const auto& items = scan_.scan()->scope().scanItems();
    for (int row : draggedIndexes_) {
        dragged.push_back(items[static_cast<std::size_t>(row)]->path());
    }
    QMimeData* data = fileNamesData(dragged);
    dragData_ = data;
    return data;
}

bool ScanItemsModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                     const QModelIndex&) const {
    checkObjectThread(*this);
    if (data != nullptr && data == dragData_) {
        return true;
    }
    if (!isEnabled()) {
        return false;
    }
    const std::vector<std::string> known = paths();
    const std::vector<std::string> dropped = droppedFilePaths(data);
    // A single path the scope does not hold is enough to accept a foreign drop; if no files were
    // dropped, any_of is false. The comparison respects case.
    return std::any_of(dropped.begin(), dropped.end(), [&](const std::string& path) {
        return std::find(known.begin(), known.end(), path) == known.end();
    });
}

bool ScanItemsModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                  const QModelIndex& parent) {
    checkObjectThread(*this);
    std::vector<std::string> dropped = droppedFilePaths(data);
    if (!isEnabled() || dropped.empty() || !canDropMimeData(data, action, row, column, parent)) {
        return false;
    }
    std::sort(dropped.begin(), dropped.end(), caseInsensitiveLess);
    int target = proposedRowOf(row, parent, rowCount());
    // A moved item is removed and made anew, and insertPaths switches new items on. The paths of
    // switched-off items are therefore noted before the removal and applied again after the
    // insertion.
    std::set<std::string> switchedOff;
    if (data == dragData_) {
        const auto& items = scan_.scan()->scope().scanItems();
        for (int dragged : draggedIndexes_) {
            if (!items[static_cast<std::size_t>(dragged)]->isEnabled()) {
                switchedOff.insert(items[static_cast<std::size_t>(dragged)]->path());
            }
        }
        // Dragged rows above the target vanish before the insertion, so the target moves up by
        // their number. Dragging rows 0 and 1 of A, B, C, D, E to row 4 leaves C, D, E and a
        // target of 2, which gives C, D, A, B, E.
        const int below =
            static_cast<int>(std::count_if(draggedIndexes_.begin(), draggedIndexes_.end(),
                                           [&](int index) { return index < target; }));
        removeItems(draggedIndexes_);
        target = std::max(0, target - below);
        // With the rows forgotten, a later removeObjectsDraggedFromTableView cannot delete
        // whatever now stands at the old positions.
        draggedIndexes_.clear();
        dragData_ = nullptr;
    }
    const int count = rowCount();
    std::size_t at = 0;
    // Limits the target to the range from 0 to count: 0 keeps the initial value, and a target past
    // the end becomes the end.
    if (target >= 1 && target <= count) {
        at = static_cast<std::size_t>(target);
    } else if (target > count) {
        at = static_cast<std::size_t>(count);
    }
    insertPaths(dropped, at);
    const auto& items = scan_.scan()->scope().scanItems();
    for (std::size_t index = 0; index < items.size(); ++index) {
        // Matches by path, since the old item objects are gone. For a foreign drop the set is
        // empty and nothing is switched off.
        if (switchedOff.contains(items[index]->path()) && items[index]->isEnabled()) {
            items[index]->setEnabled(false);
            // The loop variable hides the index() method, hence this->.
            const QModelIndex changed = this->index(static_cast<int>(index));
            emit dataChanged(changed, changed, {Qt::CheckStateRole});
        }
    }
    scan_.changed(ScanAspect::Scope);
    return true;
}

// Goes by the rows noted in mimeData. After a drop within the table they are empty, so no item is
// removed.
void ScanItemsModel::removeObjectsDraggedFromTableView() {
    checkObjectThread(*this);
    removeItems(draggedIndexes_);
    draggedIndexes_.clear();
    dragData_ = nullptr;
    scan_.changed(ScanAspect::Scope);
}

// --- times

ScheduledTimesModel::ScheduledTimesModel(EditedScan& scan, QObject* parent)
    : QAbstractListModel(parent), scan_(scan), times_(scan.scan()->schedule().timesAsArray()) {
    // Sorted here once, when the model is made. Later, addTime appends and setTimeAt leaves the
    // time in its row, so a selected row keeps its number while its time is being edited.
    std::stable_sort(times_.begin(), times_.end(), [](const auto& left, const auto& right) {
        return left.secondsSinceMidnight() < right.secondsSinceMidnight();
    });
}

// A row out of range gives a default-constructed time.
scankit::GJXTime ScheduledTimesModel::timeAt(int row) const {
    checkObjectThread(*this);
    return row >= 0 && row < rowCount() ? times_[static_cast<std::size_t>(row)]
                                        : scankit::GJXTime();
}

// The schedule keeps its times as texts, so the list is rewritten from description() in row order.
// The rest of the schedule is kept, because the copy comes fresh from the scan.
void ScheduledTimesModel::store() {
    scankit::QDMScanSchedule schedule = scan_.scan()->schedule();
    schedule.times.clear();
    for (const auto& time : times_) {
        schedule.times.emplace_back(time.description());
    }
    scan_.scan()->setSchedule(std::move(schedule));
    scan_.changed(ScanAspect::Schedule);
}

// Returns the new row, the last one since nothing is sorted, or -1 when the list is full. The
// views learn of the row before store() announces the change, so listeners find both in step.
int ScheduledTimesModel::addTime(scankit::GJXTime time) {
    checkObjectThread(*this);
    if (!canAddTime()) {
        return -1;
    }
    const int row = rowCount();
    beginInsertRows({}, row, row);
    times_.push_back(time);
    endInsertRows();
    store();
    return row;
}

void ScheduledTimesModel::setTimeAt(int row, scankit::GJXTime time) {
    checkObjectThread(*this);
    if (row < 0 || row >= rowCount()) {
        return;
    }
    times_[static_cast<std::size_t>(row)] = time;
    emit dataChanged(index(row), index(row));
    store();
}

void ScheduledTimesModel::removeRowsAt(std::vector<int> rows) {
    checkObjectThread(*this);
    // Descending rows keep the positions valid while erasing; if nothing is left to remove, the
    // schedule is neither written nor announced.
    const std::vector<int> gone = uniqueRowsDescending(std::move(rows), rowCount());
    if (gone.empty()) {
        return;
    }
    for (int row : gone) {
        beginRemoveRows({}, row, row);
        times_.erase(times_.begin() + row);
        endRemoveRows();
    }
    store();
}

int ScheduledTimesModel::rowCount(const QModelIndex& parent) const {
    checkObjectThread(*this);
    return parent.isValid() ? 0 : static_cast<int>(times_.size());
}

QVariant ScheduledTimesModel::data(const QModelIndex& index, int role) const {
    checkObjectThread(*this);
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const scankit::GJXTime& time = times_[static_cast<std::size_t>(index.row())];
    const QTime shown(static_cast<int>(time.hour()), static_cast<int>(time.minute()),
                      static_cast<int>(time.second()));
    // Views get a text in the locale's short format, while editors get the QTime itself.
    if (role == Qt::DisplayRole) {
        return QLocale().toString(shown, QLocale::ShortFormat);
    }
    if (role == Qt::EditRole) {
        return shown;
    }
    return {};
}

bool ScheduledTimesModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    checkObjectThread(*this);
    if (role != Qt::EditRole || !index.isValid() || !value.canConvert<QTime>()) {
        return false;
    }
    const QTime time = value.toTime();
    // A value may be convertible to QTime in type and still give an invalid time, such as a text
    // that is no time of day.
    if (!time.isValid()) {
        return false;
    }
    // 13:30:15 gives 46800 + 1800 + 15 = 48615 seconds; milliseconds are dropped.
    const auto made = scankit::GJXTime::timeWithSeconds(
        static_cast<std::uint32_t>(time.hour() * 3600 + time.minute() * 60 + time.second()));
    if (!made) {
        return false;
    }
    setTimeAt(index.row(), *made);
    return true;
}

// The flags do not depend on the state of the scan: QDMScheduleController disables the table and
// tests the state before it edits. Without drag or drop flags the times cannot be moved by
// dragging.
Qt::ItemFlags ScheduledTimesModel::flags(const QModelIndex& index) const {
    checkObjectThread(*this);
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable;
}

} // namespace tavrel::app
