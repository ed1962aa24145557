#include "app/preferences/file_panels.h"

#include <QFileDialog>
#include <QPointer>

namespace tavrel::app {
namespace {

class WidgetFilePanelService final : public FilePanelService {
  public:
    void beginSaveSheet(QWidget* window, const SavePanelSpec& spec, SaveAnswer done) override {
        auto* dialog = new QFileDialog(window, spec.title, spec.directory);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setLabelText(QFileDialog::FileName, spec.nameFieldLabel);
        dialog->setLabelText(QFileDialog::Accept, spec.prompt);
        QStringList filters;
        for (const QString& suffix : spec.allowedSuffixes) {
            filters << QStringLiteral("*.") + suffix;
        }
        dialog->setNameFilters({filters.join(QLatin1Char(' ')), QStringLiteral("*")});
        dialog->selectFile(spec.proposedName);
        dialog->setWindowModality(Qt::WindowModal);
        QObject::connect(dialog, &QFileDialog::finished, dialog,
                         [dialog, done = std::move(done)](int result) {
                             const QStringList files = dialog->selectedFiles();
                             if (result == QDialog::Accepted && !files.isEmpty()) {
                                 done(files.first());
                             } else {
                                 done(std::nullopt);
                             }
                         });
        dialog->open();
    }

    void beginOpenSheet(QWidget* window, const OpenPanelSpec& spec, OpenAnswer done) override {
        auto* dialog = new QFileDialog(window, spec.message, spec.directory);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        if (!spec.choosesFiles) {
            dialog->setFileMode(QFileDialog::Directory);
            dialog->setOption(QFileDialog::ShowDirsOnly);
        } else {
            dialog->setFileMode(spec.allowsMultipleSelection ? QFileDialog::ExistingFiles
                                                             : QFileDialog::ExistingFile);
        }
        dialog->setLabelText(QFileDialog::Accept, spec.prompt);
        if (!spec.proposedName.isEmpty()) {
            dialog->selectFile(spec.proposedName);
        }
        dialog->setWindowModality(Qt::WindowModal);
        QObject::connect(dialog, &QFileDialog::finished, dialog,
                         [dialog, done = std::move(done)](int result) {
                             if (result == QDialog::Accepted) {
                                 done(dialog->selectedFiles());
                             } else {
                                 done(std::nullopt);
                             }
                         });
        dialog->open();
    }
};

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
    sharedService() = service ? std::move(service) : std::make_unique<WidgetFilePanelService>();
    return previous;
}

} // namespace tavrel::app
