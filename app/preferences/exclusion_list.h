// The on-access pane's list of excluded items as a model: the paths on-access scanning skips, one
// per row, with the rules the pane edits them by.
//
// Two entries are the same item when their texts are equal ignoring case and diacritics, taken
// literally: "*" or "?" in a path are characters of its name, never wildcards. An edit is valid
// when its text is not empty and no other entry is the same item; an edit that leaves the text
// unchanged is valid. Every change made here sorts the list (case-insensitive, in the locale's
// order) and saves it through the saver; a list set from an outside change keeps its stored
// order until the next edit.
//
// Threads: the GUI thread.
#pragma once

#include "app/preferences/string_list_model.h"

namespace tavrel::app {

bool isSameExclusion(const QString& first, const QString& second);
// The list's order: negative, zero or positive.
int compareExclusions(const QString& first, const QString& second);

class ExclusionListModel final : public EditableStringListModel {
  public:
    // The mime type of rows dragged inside the table, besides the file URLs.
    static constexpr const char* kRowsMimeType = "application/x-tavrel-exclusion-rows";

    enum class Order { Sorted, Stored };

    explicit ExclusionListModel(QObject* parent = nullptr) : EditableStringListModel(parent) {}

    void setEntries(QStringList entries, Order order);

    // Whether an entry other than the one at `exceptRow` is the same item as `path`.
    bool containsExclusion(const QString& path, int exceptRow = -1) const;
    bool isEditValid(const QString& text, int editedRow) const;
    // The first "/Users/Shared-<n>/" not listed, counting on from `counter` (which moves on).
    QString nextPlaceholder(unsigned& counter) const;

    // Appends without sorting (a new placeholder) and saves; the new row.
    int appendEntry(const QString& path);
    // Inserts from `index` on each path that is not listed yet, then saves.
    void addExclusions(const QStringList& paths, int index);
    // Replaces the row's text, sorts and saves.
    void replaceEntry(int row, const QString& text);
    // A drop: `moved` rows of this list first go (a drag inside the table), then the paths are
    // inserted at `row` (the top when negative, the end when beyond), duplicates and all; sorted
    // and saved.
    void acceptDrop(const QStringList& paths, int row, QList<int> moved);

    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::DropActions supportedDropActions() const override;
    QStringList mimeTypes() const override;
    // Remembers the rows as the drag in progress.
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    // Drops land between rows only; file URLs from elsewhere that name folders get "/".
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    // The rows of the drag in progress went nowhere: they go (removeObjectsDraggedFromTableView).
    void removeObjectsDraggedFromTableView();

  private:
    void sortAndSave();

    mutable QList<int> draggedRows_;
};

} // namespace tavrel::app
