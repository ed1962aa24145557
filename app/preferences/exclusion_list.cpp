/*
 * Holds the exclusion paths and changes them inside the model notifications that keep attached
 * views in step, then saves. Replacing an entry and accepting a drop end in sortAndSave; appending
 * and adding save without sorting, and setEntries does not save at all. A drag inside the table
 * spans several calls: mimeData notes the dragged rows, and then either dropMimeData or
 * removeObjectsDraggedFromTableView uses them up. Sameness and sort order are separate rules, one
 * by folded text and one by the locale's collation.
 */
#include "app/preferences/exclusion_list.h"

#include "desktop/qt/object_thread.h"

#include <QCollator>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <algorithm>

namespace tavrel::app {
namespace {

// Decomposed, without its combining marks, case-folded.
QString foldedForComparison(const QString& text) {
    // Decomposing splits a letter from its accent, so that dropping the non-spacing marks leaves
    // the base letter: "/Data/Café/" and "/data/cafe/" both become "/data/cafe/".
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString folded;
    folded.reserve(decomposed.size());
    for (const QChar character : decomposed) {
        if (character.category() != QChar::Mark_NonSpacing) {
            folded.append(character);
        }
    }
    return folded.toCaseFolded();
}

} // namespace

bool isSameExclusion(const QString& first, const QString& second) {
    return foldedForComparison(first) == foldedForComparison(second);
}

// Serves for ordering only. Whether two entries are the same item is decided by isSameExclusion,
// whose folding also drops diacritics, so a result other than zero does not prove them different
// items.
int compareExclusions(const QString& first, const QString& second) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator.compare(first, second);
}

void ExclusionListModel::setEntries(QStringList entries, Order order) {
    checkObjectThread(*this);
    beginResetModel();
    entries_ = std::move(entries);
    if (order == Order::Sorted) {
        // The stable sort leaves entries that the collator finds equal, such as two differing only
        // in case, in the order they came in.
        std::stable_sort(entries_.begin(), entries_.end(), [](const QString& a, const QString& b) {
            return compareExclusions(a, b) < 0;
        });
    }
    endResetModel();
}

bool ExclusionListModel::containsExclusion(const QString& path, int exceptRow) const {
    checkObjectThread(*this);
    for (int row = 0; row < entries_.size(); ++row) {
        // The default exceptRow of -1 matches no row, so the whole list is compared.
        if (row != exceptRow && isSameExclusion(entries_[row], path)) {
            return true;
        }
    }
    return false;
}

bool ExclusionListModel::isEditValid(const QString& text, int editedRow) const {
    checkObjectThread(*this);
    // The edited row is left out of the search; otherwise an unchanged text would collide with
    // itself. replaceEntry does not make this test.
    return !text.isEmpty() && !containsExclusion(text, editedRow);
}

QString ExclusionListModel::nextPlaceholder(unsigned& counter) const {
    checkObjectThread(*this);
    QString placeholder;
    // With counter 1 and "/Users/Shared-1/" listed, the first round fails, the second returns
    // "/Users/Shared-2/", and counter is left at 3 for the next call.
    do {
        placeholder = QStringLiteral("/Users/Shared-%1/").arg(counter);
        ++counter;
    } while (containsExclusion(placeholder));
    return placeholder;
}

int ExclusionListModel::appendEntry(const QString& path) {
    checkObjectThread(*this);
    const int row = static_cast<int>(entries_.size());
    beginInsertRows({}, row, row);
    entries_.append(path);
    endInsertRows();
    // Saved without sorting, so the row returned is still the new entry's row.
    save();
    return row;
}

void ExclusionListModel::addExclusions(const QStringList& paths, int index) {
    checkObjectThread(*this);
    // Clamped to the list: with three entries, -1 becomes 0 and 9 becomes 3.
    int position = std::clamp(index, 0, static_cast<int>(entries_.size()));
    beginResetModel();
    for (const QString& path : paths) {
        // The test sees the entries inserted by earlier rounds, so a path given twice goes in
        // once. Position moves on only after an insertion, which keeps the given order without
        // gaps.
        if (!containsExclusion(path)) {
            entries_.insert(position, path);
            ++position;
        }
    }
    endResetModel();
    save();
}

void ExclusionListModel::replaceEntry(int row, const QString& text) {
    checkObjectThread(*this);
    if (row < 0 || row >= entries_.size()) {
        return;
    }
    entries_[row] = text;
    // Sent before sorting, while the changed text is still at this row.
    emit dataChanged(index(row), index(row));
    // From here on the entry may sit at another row, so the caller's row number no longer
    // identifies it.
    sortAndSave();
}

void ExclusionListModel::acceptDrop(const QStringList& paths, int row, QList<int> moved) {
    checkObjectThread(*this);
    beginResetModel();
    insertDroppedEntries(entries_, paths, row, std::move(moved));
    endResetModel();
    // Sorting sends layout signals of its own, so it waits until the reset has ended.
    sortAndSave();
}

void ExclusionListModel::sortAndSave() {
    emit layoutAboutToBeChanged();
    std::stable_sort(entries_.begin(), entries_.end(), [](const QString& a, const QString& b) {
        return compareExclusions(a, b) < 0;
    });
    emit layoutChanged();
    save();
}

bool ExclusionListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    checkObjectThread(*this);
    if (!index.isValid() || role != Qt::EditRole) {
        return false;
    }
    replaceEntry(index.row(), value.toString());
    return true;
}

Qt::DropActions ExclusionListModel::supportedDropActions() const {
    checkObjectThread(*this);
    return Qt::CopyAction | Qt::MoveAction;
}

QStringList ExclusionListModel::mimeTypes() const {
    checkObjectThread(*this);
    return {QStringLiteral("text/uri-list"), QString::fromLatin1(kRowsMimeType)};
}

QMimeData* ExclusionListModel::mimeData(const QModelIndexList& indexes) const {
    checkObjectThread(*this);
    auto* data = new QMimeData;
    QList<QUrl> urls;
    QStringList rows;
    for (const QModelIndex& index : indexes) {
        if (index.isValid() && index.row() < entries_.size()) {
            urls << QUrl::fromLocalFile(entries_[index.row()]);
            rows << QString::number(index.row());
        }
    }
    // The rows are replaced, not added to, so rows left from an earlier drag are forgotten. A drop
    // reads them from here; the row text in the mime data, such as "0,2", serves only to mark the
    // drag as this table's.
    draggedRows_ = {};
    for (const QString& row : rows) {
        draggedRows_ << row.toInt();
    }
    data->setUrls(urls);
    data->setData(QString::fromLatin1(kRowsMimeType), rows.join(QLatin1Char(',')).toUtf8());
    return data;
}

bool ExclusionListModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                         const QModelIndex& parent) const {
    checkObjectThread(*this);
    return !parent.isValid() && data != nullptr && data->hasUrls();
}

bool ExclusionListModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row,
                                      int column, const QModelIndex& parent) {
    checkObjectThread(*this);
    if (!canDropMimeData(data, action, row, column, parent)) {
        return false;
    }
    const bool fromThisTable = data->hasFormat(QString::fromLatin1(kRowsMimeType));
    QStringList paths;
    for (const QUrl& url : data->urls()) {
        QString path = url.toLocalFile();
        // A URL that names no local file gives an empty path and is skipped.
        if (path.isEmpty()) {
            continue;
        }
        // Rows dragged within the table keep their text as listed; only folders from outside get
        // the slash.
        if (!fromThisTable && !path.endsWith(QLatin1Char('/')) && QFileInfo(path).isDir()) {
            path += QLatin1Char('/');
        }
        paths << path;
    }
    std::sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    QList<int> moved;
    if (fromThisTable) {
        // Taken and cleared, so that a later removeObjectsDraggedFromTableView finds no rows left
        // and does not remove entries that now stand at those numbers.
        moved = draggedRows_;
        draggedRows_ = {};
    }
    // A negative row means the drop hit no particular position, which counts as the end here;
    // acceptDrop would take it as the top.
    acceptDrop(paths, row < 0 ? static_cast<int>(entries_.size()) : row, moved);
    return true;
}

void ExclusionListModel::removeObjectsDraggedFromTableView() {
    checkObjectThread(*this);
    // Cleared before the removal, so a second call passes an empty list.
    const QList<int> rows = std::exchange(draggedRows_, {});
    removeEntries(rows);
}

} // namespace tavrel::app
