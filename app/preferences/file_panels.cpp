/*
 * Shows save and open dialogs as window-modal sheets and hands the result to a callback, with no
 * value when the user cancels. Both calls set up a QFileDialog, connect its finished signal and
 * return at once; the answer comes later from the event loop. Callers reach the service through
 * shared(), and setShared can put another implementation in its place.
 */
#include "app/preferences/file_panels.h"

#include "platform/runloop/thread_affinity.h"

#include <QFileDialog>
#include <QPointer>

namespace tavrel::app {
namespace {

class WidgetFilePanelService final : public FilePanelService {
  public:
    void beginSaveSheet(QWidget* window, const SavePanelOptions& panel, SaveAnswer done) override {
        affinity_.check();
        auto* dialog = new QFileDialog(window, panel.title, panel.directory);
        // The dialog deletes itself on closing, so no pointer to it is kept outside its own signal
        // handler.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setLabelText(QFileDialog::FileName, panel.nameFieldLabel);
        dialog->setLabelText(QFileDialog::Accept, panel.prompt);
        QStringList filters;
        for (const QString& suffix : panel.allowedSuffixes) {
            // Suffixes become one filter: "txt" and "log" give "*.txt *.log". The second filter,
            // "*", lets the user see all files.
            filters << QStringLiteral("*.") + suffix;
        }
        dialog->setNameFilters({filters.join(QLatin1Char(' ')), QStringLiteral("*")});
        dialog->selectFile(panel.proposedName);
        dialog->setWindowModality(Qt::WindowModal);
        QObject::connect(dialog, &QFileDialog::finished, dialog,
                         [dialog, done = std::move(done)](int result) {
                             const QStringList files = dialog->selectedFiles();
                             // An accepted dialog without a file counts as cancelled, so first()
                             // is not called on an empty list.
                             if (result == QDialog::Accepted && !files.isEmpty()) {
                                 done(files.first());
                             } else {
                                 done(std::nullopt);
                             }
                         });
        // open() does not block. The options are read only before this point, so the caller's
        // struct may be a local that ends with the call.
        dialog->open();
    }

    void beginOpenSheet(QWidget* window, const OpenPanelOptions& panel, OpenAnswer done) override {
        affinity_.check();
        auto* dialog = new QFileDialog(window, panel.message, panel.directory);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        // choosesFiles decides the mode. When it is false, allowsMultipleSelection has no effect,
        // as QFileDialog::Directory yields a single folder.
        if (!panel.choosesFiles) {
            dialog->setFileMode(QFileDialog::Directory);
            dialog->setOption(QFileDialog::ShowDirsOnly);
        } else {
            dialog->setFileMode(panel.allowsMultipleSelection ? QFileDialog::ExistingFiles
                                                              : QFileDialog::ExistingFile);
        }
        dialog->setLabelText(QFileDialog::Accept, panel.prompt);
        if (!panel.proposedName.isEmpty()) {
            dialog->selectFile(panel.proposedName);
        }
        dialog->setWindowModality(Qt::WindowModal);
        QObject::connect(dialog, &QFileDialog::finished, dialog,
                         [dialog, done = std::move(done)](int result) {
                             if (result == QDialog::Accepted) {
                                 // The list is passed on whole; checking how many entries it has
                                 // is up to the caller, as chooseThreatFolder does.
                                 done(dialog->selectedFiles());
                             } else {
                                 done(std::nullopt);
                             }
                         });
        dialog->open();
    }

  private:
    ThreadAffinity affinity_;
};

// Returns the owning pointer itself by reference, so that setShared can exchange it. The default
// service is created on first use.
std::unique_ptr<FilePanelService>& sharedService() {
    static std::unique_ptr<FilePanelService> service = std::make_unique<WidgetFilePanelService>();
    return service;
}

} // namespace

FilePanelService& FilePanelService::shared() {
    return *sharedService();
}

std::unique_ptr<FilePanelService>
FilePanelService::setShared(std::unique_ptr<FilePanelService> service) {
    std::unique_ptr<FilePanelService> previous = std::move(sharedService());
    // A null argument brings back the widget service, so shared() has an object to refer to. A
    // reference obtained earlier still names the previous service, which now lives only as long as
    // the returned pointer.
    sharedService() = service ? std::move(service) : std::make_unique<WidgetFilePanelService>();
    return previous;
}

} // namespace tavrel::app
