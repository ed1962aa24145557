// The save and open panels of the preference panes, shown as sheets on a window (window-modal,
// the answer to a callback). Panes ask the shared service, so tests replace it with a scripted
// one and never show a real panel.
//
// Threads: the GUI thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace tavrel::app {

struct SavePanelOptions {
    QString title;
    QString nameFieldLabel;
    QString prompt;
    QString directory;
    QString proposedName;
    QStringList allowedSuffixes; // other suffixes are allowed too
};

struct OpenPanelOptions {
    QString prompt;
    QString message;
    QString directory;
    QString proposedName;
    bool choosesFiles = true;
    bool choosesDirectories = false;
    bool allowsMultipleSelection = false;
};

class FilePanelService {
  public:
    using SaveAnswer = std::function<void(std::optional<QString>)>;
    using OpenAnswer = std::function<void(std::optional<QStringList>)>;

    virtual ~FilePanelService() = default;
    // The chosen path, or nothing when cancelled.
    virtual void beginSaveSheet(QWidget* window, const SavePanelOptions& panel,
                                SaveAnswer done) = 0;
    // The chosen paths, or nothing when cancelled.
    virtual void beginOpenSheet(QWidget* window, const OpenPanelOptions& panel,
                                OpenAnswer done) = 0;

    static FilePanelService& shared();
    // Replaces the shared service (null: back to the widget one); the previous one is returned.
    static std::unique_ptr<FilePanelService> setShared(std::unique_ptr<FilePanelService> service);
};

} // namespace tavrel::app
