/*
 * Holds an editable list of strings and hands it to views as a flat, one-column model. Removals go
 * through the model's begin and end calls, so attached views follow each row, and the saver runs
 * once at the end. The drop helper works on a bare list instead and notifies nobody, so telling
 * the views and saving are left to its caller.
 */
#include "app/preferences/string_list_model.h"

#include "desktop/qt/object_thread.h"

#include <algorithm>

namespace tavrel::app {

void insertDroppedEntries(QStringList& entries, const QStringList& dropped, int row,
                          QList<int> moved) {
    // With A B C D, rows 0 and 1 dropped at row 3: the target falls to 1, C D remain, and the
    // result is C A B D.
    int target = row;
    for (int movedRow : moved) {
        if (movedRow < row) {
            --target;
        }
    }
    std::sort(moved.begin(), moved.end(), std::greater<>());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
    for (int movedRow : moved) {
        if (movedRow >= 0 && movedRow < entries.size()) {
            entries.removeAt(movedRow);
        }
    }
    // A row of -1 becomes 0, and one past the end appends.
    target = std::clamp(target, 0, static_cast<int>(entries.size()));
    for (const QString& entry : dropped) {
        entries.insert(target++, entry);
    }
}

void EditableStringListModel::removeEntries(QList<int> rows) {
    checkObjectThread(*this);
    // Highest first, so a removal never shifts a row still to go; a row named twice would
    // otherwise take its neighbour too.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (int row : rows) {
        if (row >= 0 && row < entries_.size()) {
            beginRemoveRows({}, row, row);
            entries_.removeAt(row);
            endRemoveRows();
        }
    }
    save();
}

void EditableStringListModel::save() {
    if (saver_) {
        saver_();
    }
}

int EditableStringListModel::rowCount(const QModelIndex& parent) const {
    checkObjectThread(*this);
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant EditableStringListModel::data(const QModelIndex& index, int role) const {
    checkObjectThread(*this);
    if (!index.isValid() || index.row() >= entries_.size()) {
        return {};
    }
    if (role == Qt::DisplayRole || role == Qt::EditRole || role == Qt::ToolTipRole) {
        return entries_[index.row()];
    }
    return {};
}

Qt::ItemFlags EditableStringListModel::flags(const QModelIndex& index) const {
    checkObjectThread(*this);
    // The invalid index stands for the space outside the rows: it accepts drops but cannot be
    // edited or dragged.
    const Qt::ItemFlags flags = QAbstractListModel::flags(index) | Qt::ItemIsDropEnabled;
    return index.isValid() ? flags | Qt::ItemIsEditable | Qt::ItemIsDragEnabled : flags;
}

} // namespace tavrel::app
