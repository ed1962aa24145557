/*
 * Keeps the approved sites behind a table and decides which edits and drags may change them. Text
 * from an editor goes through setData() to verdictForEdit(); an accepted entry is stored and
 * saved, and the edit-end handler hears of each verdict. A drag starts in mimeData(), which notes
 * its rows in draggedRows_, and ends when dropMimeData() or removeObjectsDraggedFromTableView()
 * takes them out again.
 */
#include "app/preferences/approved_sites.h"

#include "desktop/qt/object_thread.h"

#include <QMimeData>
#include <QSet>
#include <algorithm>

namespace tavrel::app {

bool isValidWebsite(const QString& text) {
    static const QString allowed =
        QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890./-");
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar character) {
        return allowed.contains(character);
    });
}

void ApprovedSitesModel::setEntries(QStringList entries) {
    checkObjectThread(*this);
    beginResetModel();
    entries_ = std::move(entries);
    // The noted rows are positions in the old list and would point at other entries in the new
    // one.
    draggedRows_ = {};
    endResetModel();
}

QStringList ApprovedSitesModel::entriesToSave() const {
    checkObjectThread(*this);
    QStringList saved;
    QSet<QString> seen;
    for (const QString& entry : entries_) {
        // The comparison minds case: "a.com", "", "A.com", "a.com" is saved as "a.com", "A.com".
        if (!entry.isEmpty() && !seen.contains(entry)) {
            seen.insert(entry);
            saved << entry;
        }
    }
    return saved;
}

ApprovedSitesModel::EditVerdict
ApprovedSitesModel::verdictForEdit(const QString& text, int row,
                                   const QString& currentEntry) const {
    if (!isValidWebsite(text)) {
        return EditVerdict::Invalid;
    }
    // Tested before the search for duplicates, so an entry that the stored list already held twice
    // can be left as it is. Validity comes even earlier, so an untouched empty row is Invalid, not
    // Unchanged.
    if (text == currentEntry) {
        return EditVerdict::Unchanged;
    }
    for (int other = 0; other < entries_.size(); ++other) {
        if (other != row && entries_[other] == text) {
            return EditVerdict::Duplicate;
        }
    }
    return EditVerdict::Accepted;
}

int ApprovedSitesModel::appendEmptyEntry() {
    checkObjectThread(*this);
    const int row = static_cast<int>(entries_.size());
    beginInsertRows({}, row, row);
    entries_ << QString();
    endInsertRows();
    return row;
}

void ApprovedSitesModel::revertEntry(int row, const QString& entry) {
    checkObjectThread(*this);
    if (row < 0 || row >= entries_.size()) {
        return;
    }
    if (entry.isEmpty()) {
        beginRemoveRows({}, row, row);
        entries_.removeAt(row);
        endRemoveRows();
        return;
    }
    entries_[row] = entry;
    emit dataChanged(index(row), index(row));
}

void ApprovedSitesModel::moveRows(QList<int> moved, int row) {
    checkObjectThread(*this);
    QStringList dropped;
    // The texts are collected while the row numbers still fit the list; numbers outside it are
    // skipped.
    for (int movedRow : moved) {
        if (movedRow >= 0 && movedRow < entries_.size()) {
            dropped << entries_[movedRow];
        }
    }
    std::sort(dropped.begin(), dropped.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    beginResetModel();
    // For example, rows 0 and 2 of c, a, B dropped at row 3: the sorted entries B, c go in at 3 -
    // 2 = 1, giving a, B, c.
    insertDroppedEntries(entries_, dropped, row, std::move(moved));
    endResetModel();
    save();
}

void ApprovedSitesModel::removeObjectsDraggedFromTableView() {
    checkObjectThread(*this);
    // Taking the rows out ends the drag, so a later call, or one after a drop, has no rows left to
    // remove.
    removeEntries(std::exchange(draggedRows_, {}));
}

bool ApprovedSitesModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    checkObjectThread(*this);
    if (!index.isValid() || role != Qt::EditRole || index.row() >= entries_.size()) {
        return false;
    }
    const int row = index.row();
    const QString text = value.toString();
    const EditVerdict verdict = verdictForEdit(text, row, entries_[row]);
    if (verdict == EditVerdict::Accepted) {
        entries_[row] = text;
        emit dataChanged(index, index);
        save();
    }
    // Called last, after the save; nothing below reads the list, so the handler may change it.
    if (editEnded_) {
        editEnded_(row, text, verdict);
    }
    return verdict == EditVerdict::Accepted || verdict == EditVerdict::Unchanged;
}

Qt::DropActions ApprovedSitesModel::supportedDropActions() const {
    checkObjectThread(*this);
    return Qt::MoveAction;
}

QStringList ApprovedSitesModel::mimeTypes() const {
    checkObjectThread(*this);
    return {QString::fromLatin1(kRowsMimeType)};
}

QMimeData* ApprovedSitesModel::mimeData(const QModelIndexList& indexes) const {
    checkObjectThread(*this);
    auto* data = new QMimeData;
    QStringList texts;
    QStringList rows;
    draggedRows_ = {};
    for (const QModelIndex& index : indexes) {
        if (index.isValid() && index.row() < entries_.size()) {
            texts << entries_[index.row()];
            rows << QString::number(index.row());
            draggedRows_ << index.row();
        }
    }
    data->setText(texts.join(QLatin1Char('\n')));
    // Rows 0 and 2 are written as "0,2", but a drop here checks only that the format is present
    // and takes the rows from draggedRows_.
    data->setData(QString::fromLatin1(kRowsMimeType), rows.join(QLatin1Char(',')).toUtf8());
    return data;
}

bool ApprovedSitesModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                         const QModelIndex& parent) const {
    checkObjectThread(*this);
    // A valid parent means a drop onto a row. The format alone is not enough: this model must have
    // a drag of its own in progress.
    return !parent.isValid() && data != nullptr &&
           data->hasFormat(QString::fromLatin1(kRowsMimeType)) && !draggedRows_.isEmpty();
}

bool ApprovedSitesModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row,
                                      int column, const QModelIndex& parent) {
    checkObjectThread(*this);
    if (!canDropMimeData(data, action, row, column, parent)) {
        return false;
    }
    // Qt passes row -1 for a drop on the empty area, which here means the end of the list.
    moveRows(std::exchange(draggedRows_, {}), row < 0 ? static_cast<int>(entries_.size()) : row);
    return true;
}

} // namespace tavrel::app
