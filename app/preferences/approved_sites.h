// The Web Protection pane's approved sites as a model: the domain names, IPv4 addresses and
// address ranges web protection lets through, one per row, in the user's order.
//
// An entry is valid when it is not empty and holds only letters, digits, ".", "/" and "-"; no
// more is checked, so the web protection service must still parse what it reads. An edit is
// refused when it is invalid or another row already holds its text. Saving writes the list
// without empty entries and keeps only the first of repeated ones, whatever the stored list
// held.
//
// Not for: the pane's controls and sheets (web_protection_settings.h).
// Threads: the GUI thread.
#pragma once

#include "app/preferences/string_list_model.h"

#include <functional>

namespace tavrel::app {

bool isValidWebsite(const QString& text);

class ApprovedSitesModel final : public EditableStringListModel {
  public:
    static constexpr const char* kRowsMimeType = "application/x-tavrel-approved-site-rows";

    enum class EditVerdict { Accepted, Unchanged, Invalid, Duplicate };

    explicit ApprovedSitesModel(QObject* parent = nullptr) : EditableStringListModel(parent) {}

    // Replaces the list as stored; nothing is saved.
    void setEntries(QStringList entries);
    // The list as it is written: empty entries left out, repeated ones once.
    QStringList entriesToSave() const;
    // Told how each edit of `row` to `text` ended (after an accepted one was stored and saved);
    // a refused edit leaves the row as it was.
    void setEditEndHandler(std::function<void(int row, const QString& text, EditVerdict)> handler) {
        editEnded_ = std::move(handler);
    }

    // How an edit of `row` to `text` ends, given the row's entry before the edit began.
    EditVerdict verdictForEdit(const QString& text, int row, const QString& currentEntry) const;

    // Appends an empty row for a new entry (not saved: it is still being edited); the new row.
    int appendEmptyEntry();
    // Puts the row's entry back to `entry` without saving, or drops the row when `entry` is
    // empty (a new row whose edit was abandoned).
    void revertEntry(int row, const QString& entry);
    // A drag inside the table dropped between rows: the moved rows go, and their entries
    // (sorted ignoring case) are inserted at `row`, lowered by the moved rows above it; saved.
    void moveRows(QList<int> moved, int row);
    // The rows of the drag in progress went nowhere: they go, and the list is saved.
    void removeObjectsDraggedFromTableView();

    // An edit is checked first (verdictForEdit against the row's entry), then reported to the
    // edit-end handler.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::DropActions supportedDropActions() const override;
    QStringList mimeTypes() const override;
    // Remembers the rows as the drag in progress.
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    // Only this table's own rows, and only between rows.
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

  private:
    std::function<void(int, const QString&, EditVerdict)> editEnded_;
    mutable QList<int> draggedRows_;
};

} // namespace tavrel::app
