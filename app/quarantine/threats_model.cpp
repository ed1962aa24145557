/*
 * Presents the adaptor's threats to Qt views in two layers: a table model that reads its cells
 * straight from the adaptor, and a sorting proxy that arranges them. Column keys tie the layers
 * together: a sort descriptor names a key, the proxy turns it into a source column, and the
 * comparison reads that column through the sort role. The adaptor's list may change only between
 * the model's will-change and did-change calls, because no copy of the rows is kept. The selection
 * helpers at the end translate arranged rows into threat identifiers, which keep their meaning
 * when rows move.
 */
#include "app/quarantine/threats_model.h"

#include "app/quarantine/threat_details.h"
#include "desktop/common/text_lookup.h"
#include "desktop/qt/controls.h"
#include "desktop/qt/ingress_url.h"
#include "desktop/qt/object_thread.h"
#include "outside/scankit/threat_keys.h"

#include <QDateTime>
#include <algorithm>
#include <set>

namespace tavrel::app {

namespace kit = scankit;

namespace {

// Built from pointer and length, so the key needs no terminating zero. The column mapping and the
// date rule of the proxy share this one value, which is why they compare equal.
const QString kDateKey = QString::fromLatin1(
    kit::QDMThreatDateDetected.data(), static_cast<qsizetype>(kit::QDMThreatDateDetected.size()));

QString qText(const std::string& text) {
    return QString::fromStdString(text);
}

// One turn of the indicator of a row being cleaned up, in steps of 12.5 %.
constexpr int kProgressStep = 125;
// Eight steps of 125 make 1000 tenths of a percent, so at one step per 125 ms a full turn takes
// one second.
constexpr std::chrono::milliseconds kProgressTick{125};

} // namespace

// A number that is not a column gives an empty key, which the proxy's sort() takes as a request to
// leave the arrangement alone.
QString QDMThreatsTableModel::keyOfColumn(int column) {
    switch (column) {
    case ThreatColumn:
        return QString::fromLatin1(kit::QDMThreatName.data(),
                                   static_cast<qsizetype>(kit::QDMThreatName.size()));
    case FileColumn:
        return QStringLiteral("filename");
    case DateColumn:
        return kDateKey;
    case ActionColumn:
        return QStringLiteral("actionAvailable");
    default:
        return QString();
    }
}

// Searches keyOfColumn() instead of holding a second table, so the mapping lives in one place. The
// -1 for an unknown key makes lessThan() pass over that descriptor.
int QDMThreatsTableModel::columnOfKey(const QString& key) {
    for (int column = 0; column < ColumnCount; ++column) {
        if (keyOfColumn(column) == key) {
            return column;
        }
    }
    return -1;
}

// The timer is only configured here; actionsChanged() decides when it runs. The adaptor is held by
// reference and must outlive the model.
QDMThreatsTableModel::QDMThreatsTableModel(QDMQuarantineManagerAdaptor& adaptor, QObject* parent)
    : QAbstractTableModel(parent), adaptor_(adaptor) {
    progressTimer_.setInterval(kProgressTick);
    QObject::connect(&progressTimer_, &QTimer::timeout, this, [this] { advanceProgress(); });
}

int QDMThreatsTableModel::rowCount(const QModelIndex& parent) const {
    checkObjectThread(*this);
    return parent.isValid() ? 0 : static_cast<int>(adaptor_.countOfThreats());
}

int QDMThreatsTableModel::columnCount(const QModelIndex& parent) const {
    checkObjectThread(*this);
    return parent.isValid() ? 0 : ColumnCount;
}

// There is no range check here: the row must lie in 0 to rowCount() - 1, as a negative one would
// become a huge unsigned index through the cast.
const QDMQuarantineManagerAdaptor::Row& QDMThreatsTableModel::rowAt(int row) const {
    checkObjectThread(*this);
    return adaptor_.threatAtIndex(static_cast<std::size_t>(row));
}

QVariant QDMThreatsTableModel::data(const QModelIndex& index, int role) const {
    checkObjectThread(*this);
    // An index can stay valid in Qt's sense after the list has become shorter, so the row is
    // compared with the current count before the adaptor is asked.
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const QDMQuarantineItem& row = *rowAt(index.row());
    switch (role) {
    case kThreatIdRole:
        return QVariant::fromValue<quint64>(row.threatID());
    case kRowIndexRole:
        return index.row();
    case ContinuousProgressDelegate::kProgressRole:
        // The phase counts tenths of a percent, and integer division makes whole percent of it:
        // 125 gives 12, 250 gives 25, 875 gives 87. These conditions must match those in
        // actionsChanged(), or the indicator would show without the timer turning it.
        if (index.column() == ActionColumn && row.cleanupRunning() && row.isCleanupable() &&
            !row.didCleanupFail()) {
            return progressPhase_ / 10;
        }
        return {};
    case kSortValueRole:
        // A row without a date compares as 0.0, so under newest first it comes after rows with a
        // positive date. The other columns sort by the text they show.
        if (index.column() == DateColumn) {
            return row.dateDetected().value_or(0.0);
        }
        return data(index, Qt::DisplayRole);
    case Qt::ToolTipRole:
        if (index.column() == ThreatColumn) {
            return QDMIngressURL::tavrelThreatDescription(qText(row.threatName())).toString();
        }
        if (index.column() == FileColumn) {
            return qText(row.primaryComponentPath());
        }
        return {};
    case Qt::DisplayRole:
        break;
    default:
        return {};
    }
    switch (index.column()) {
    case ThreatColumn:
        return qText(row.threatName());
    case FileColumn:
        return qText(row.filename());
    case DateColumn: {
        const auto date = row.dateDetected();
        return date ? detectionDateText(*date) : QString();
    }
    case ActionColumn:
        return qText(row.actionAvailable());
    default:
        return {};
    }
}

QVariant QDMThreatsTableModel::headerData(int section, Qt::Orientation orientation,
                                          int role) const {
    checkObjectThread(*this);
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    static const char* const titles[] = {"Threat", "File", "Date", "Action"};
    // The range check guards the array read; the titles must stay in the order of the Column enum,
    // one for each column.
    return section >= 0 && section < ColumnCount ? qText(localizedString(titles[section]))
                                                 : QVariant();
}

// The reset has to end before actionsChanged() runs, since that emits dataChanged for indexes of
// the new list and fits the timer to the new rows.
void QDMThreatsTableModel::threatsDidChange() {
    checkObjectThread(*this);
    endResetModel();
    actionsChanged();
}

void QDMThreatsTableModel::actionsChanged() {
    checkObjectThread(*this);
    const bool anyRunning =
        std::any_of(adaptor_.threats().begin(), adaptor_.threats().end(), [](const auto& row) {
            return row->cleanupRunning() && row->isCleanupable() && !row->didCleanupFail();
        });
    // Starting a QTimer that already runs restarts its interval, so frequent calls would keep
    // pushing the next tick back without the isActive() test.
    if (anyRunning && !progressTimer_.isActive()) {
        progressTimer_.start();
    } else if (!anyRunning) {
        progressTimer_.stop();
    }
    // With no rows the last index would be built from row -1 and be invalid.
    if (rowCount() > 0) {
        emit dataChanged(index(0, ActionColumn), index(rowCount() - 1, ActionColumn));
    }
}

void QDMThreatsTableModel::advanceProgress() {
    // The phase runs 0, 125, 250 up to 875; the next step reaches 1000 and wraps to 0.
    progressPhase_ = (progressPhase_ + kProgressStep) % 1000;
    for (int row = 0; row < rowCount(); ++row) {
        if (rowAt(row)->cleanupRunning()) {
            emit dataChanged(index(row, ActionColumn), index(row, ActionColumn),
                             {ContinuousProgressDelegate::kProgressRole});
        }
    }
}

QDMThreatsArrayController::QDMThreatsArrayController(QObject* parent)
    : QSortFilterProxyModel(parent) {
    setSortRole(QDMThreatsTableModel::kSortValueRole);
    setDynamicSortFilter(true);
    setSortDescriptors({{kDateKey, false}});
}

// Enforces the date rule before sorting. A lone other key gets the date as tie-breaker: {filename
// ascending} becomes {filename ascending, date descending}. A date further back moves to second
// place and turns descending: {ThreatName, filename, date ascending} becomes {ThreatName, date
// descending, filename}. A date in front keeps its place and direction, and an empty list returns
// the proxy to the source order.
void QDMThreatsArrayController::setSortDescriptors(std::vector<SortDescriptor> descriptors) {
    checkObjectThread(*this);
    const auto isDate = [](const SortDescriptor& d) { return d.key == kDateKey; };
    if (descriptors.size() == 1 && !isDate(descriptors.front())) {
        descriptors.push_back({kDateKey, false});
    } else if (descriptors.size() > 1 && !isDate(descriptors.front())) {
        const auto date = std::find_if(descriptors.begin(), descriptors.end(), isDate);
        if (date != descriptors.end()) {
            // Copied first, because erase() invalidates the iterator. At least one descriptor
            // remains after it, so begin() + 1 is a valid place to insert.
            SortDescriptor moved = *date;
            descriptors.erase(date);
            moved.ascending = false;
            descriptors.insert(descriptors.begin() + 1, moved);
        }
    }
    // Both lists must be complete before the sort below, as lessThan() walks them in parallel.
    // Looking the columns up once here spares a key search in each comparison.
    descriptors_ = std::move(descriptors);
    descriptorColumns_.clear();
    for (const SortDescriptor& descriptor : descriptors_) {
        descriptorColumns_.push_back(QDMThreatsTableModel::columnOfKey(descriptor.key));
    }
    // The proxy sorts "ascending" by lessThan, which applies each descriptor's own direction.
    QSortFilterProxyModel::sort(descriptors_.empty() ? -1 : 0, Qt::AscendingOrder);
    // Going from one non-empty list to another, the proxy's column and order remain 0 and
    // ascending, so sort() alone may see nothing new; invalidating forces the new descriptors to
    // take effect.
    invalidate();
}

// Replaces the whole descriptor list with the clicked column, after which the date rule applies.
// setSortDescriptors() calls the base class's sort() by its qualified name; a plain call would
// come back here and never end.
void QDMThreatsArrayController::sort(int column, Qt::SortOrder order) {
    checkObjectThread(*this);
    const QString key = QDMThreatsTableModel::keyOfColumn(column);
    if (key.isEmpty()) {
        return;
    }
    setSortDescriptors({{key, order == Qt::AscendingOrder}});
}

// The first descriptor whose values differ decides. With {filename ascending, date descending},
// two rows of the same file name dated 200 and 100 tie on the name, then compare as 1 on the date,
// so the row dated 200 comes first. Values that cannot be ordered count as equal.
bool QDMThreatsArrayController::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const QAbstractItemModel* model = sourceModel();
    for (std::size_t at = 0; at < descriptors_.size(); ++at) {
        const SortDescriptor& descriptor = descriptors_[at];
        const int column = descriptorColumns_[at];
        if (column < 0) {
            continue;
        }
        const QVariant a = model->index(left.row(), column).data(sortRole());
        const QVariant b = model->index(right.row(), column).data(sortRole());
        const QPartialOrdering compared = QVariant::compare(a, b);
        const int order = compared == QPartialOrdering::Less      ? -1
                          : compared == QPartialOrdering::Greater ? 1
                                                                  : 0;
        if (order != 0) {
            return descriptor.ascending ? order < 0 : order > 0;
        }
    }
    return false;
}

std::vector<std::uint64_t> selectedThreatIDs(const QItemSelectionModel& selection) {
    // The selection holds an index per cell, so a fully selected row appears once per column; the
    // set merges these and puts the rows in ascending order.
    std::set<int> rows;
    for (const QModelIndex& index : selection.selectedIndexes()) {
        rows.insert(index.row());
    }
    std::vector<std::uint64_t> identifiers;
    const QAbstractItemModel* model = selection.model();
    for (const int row : rows) {
        identifiers.push_back(
            model->index(row, 0).data(QDMThreatsTableModel::kThreatIdRole).value<quint64>());
    }
    return identifiers;
}

// The returned functions keep references to both arguments, so the selection model and the proxy
// must outlive them.
ThreatSelectionAccess selectionAccessFor(QItemSelectionModel& selection,
                                         QDMThreatsArrayController& arranged) {
    ThreatSelectionAccess access;
    access.selectedThreatIDs = [&selection] { return selectedThreatIDs(selection); };
    access.selectThreatIDs = [&selection, &arranged](const std::set<std::uint64_t>& wanted) {
        // The wanted rows are gathered first and applied in one call, so the selection changes
        // once. Identifiers without an arranged row are ignored, and an empty set clears the
        // selection.
        QItemSelection rows;
        for (int row = 0; row < arranged.rowCount(); ++row) {
            const QModelIndex index = arranged.index(row, 0);
            if (wanted.contains(index.data(QDMThreatsTableModel::kThreatIdRole).value<quint64>())) {
                rows.select(index, arranged.index(row, arranged.columnCount() - 1));
            }
        }
        selection.select(rows, QItemSelectionModel::ClearAndSelect);
    };
    access.selectFirstArrangedRow = [&selection, &arranged] {
        if (arranged.rowCount() > 0) {
            selection.select(arranged.index(0, 0),
                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            // NoUpdate moves the current index, where keyboard navigation starts, without touching
            // the selection just made.
            selection.setCurrentIndex(arranged.index(0, 0), QItemSelectionModel::NoUpdate);
        }
    };
    return access;
}

} // namespace tavrel::app
