// What the panes' editable one-column lists share: the entries as strings, one per row, shown,
// edited and dragged as their text, and a saver called after each change made through the model.
//
// Not for: the rules of any one list (exclusion_list.h, approved_sites.h).
// Threads: the GUI thread.
#pragma once

#include <QAbstractListModel>
#include <QStringList>
#include <functional>

namespace tavrel::app {

// The list after a drop between rows: the `moved` rows (of this list) go first, then `dropped` is
// inserted where `row` now stands (lowered by the moved rows above it, kept within the list).
void insertDroppedEntries(QStringList& entries, const QStringList& dropped, int row,
                          QList<int> moved);

class EditableStringListModel : public QAbstractListModel {
  public:
    using QAbstractListModel::QAbstractListModel;

    const QStringList& entries() const { return entries_; }
    // Called after every change of the list made here.
    void setSaver(std::function<void()> saver) { saver_ = std::move(saver); }
    // Removes the rows (any order) and saves.
    void removeEntries(QList<int> rows);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }

  protected:
    void save();

    QStringList entries_;

  private:
    std::function<void()> saver_;
};

} // namespace tavrel::app
