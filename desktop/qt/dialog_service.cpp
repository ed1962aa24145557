/*
 * Turns an AlertSpec into a QMessageBox, and the way that box ended into an AlertAnswer. Both ways
 * of showing one share makeBox and answerOf: runModal blocks in exec and deletes the box itself,
 * while beginSheet returns at once and reads the answer in the box's finished signal. endSheet
 * marks a sheet with a property before it closes it, so the same finished handler reports Aborted
 * instead of a button. The shared service lives in one slot that is filled on first use.
 */
#include "desktop/qt/dialog_service.h"

#include "desktop/common/text_lookup.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <map>

namespace tavrel::app {
namespace {

// Returned by reference so that shared() can fill the slot and setShared() can swap or empty it.
std::unique_ptr<DialogService>& sharedSlot() {
    static std::unique_ptr<DialogService> service;
    return service;
}

// A message box for the alert, and which of its buttons stands for which return.
// Marks of a box shown as a sheet, and of one the program ended.
constexpr const char* kSheetProperty = "tavrelSheet";
constexpr const char* kAbortedProperty = "tavrelSheetAborted";

// Owns nothing: runModal or the delete-on-close attribute releases the box, and the buttons go
// with it.
struct AlertBox {
    QMessageBox* box;
    std::map<QAbstractButton*, AlertReturn> returns;
};

AlertBox makeBox(QWidget* parent, const AlertSpec& alert) {
    AlertBox made{new QMessageBox(parent), {}};
    QMessageBox* box = made.box;
    box->setIcon(alert.critical ? QMessageBox::Warning : QMessageBox::Information);
    box->setText(alert.title);
    box->setInformativeText(alert.informativeText);
    // An empty title adds no button and no entry, so `returns` holds only the buttons the alert
    // really has.
    const auto add = [&](const QString& title, QMessageBox::ButtonRole role, AlertReturn value) {
        if (!title.isEmpty()) {
            made.returns[box->addButton(title, role)] = value;
        }
    };
    add(alert.defaultButton, QMessageBox::AcceptRole, AlertReturn::Default);
    add(alert.alternateButton, QMessageBox::RejectRole, AlertReturn::Alternate);
    add(alert.otherButton, QMessageBox::DestructiveRole, AlertReturn::Other);
    for (const auto& [button, value] : made.returns) {
        if (value == AlertReturn::Default) {
            box->setDefaultButton(static_cast<QPushButton*>(button));
        }
    }
    if (alert.showsSuppressionButton) {
        box->setCheckBox(new QCheckBox(
            QString::fromStdString(localizedString("Do not show this message again")), box));
    }
    return made;
}

AlertAnswer answerOf(const AlertBox& made) {
    AlertAnswer answer;
    const auto found = made.returns.find(made.box->clickedButton());
    // Closing the box without a button (Escape, the window's close) counts as its alternate
    // when it has one: the cautious choice.
    if (found != made.returns.end()) {
        answer.button = found->second;
    } else if (made.returns.size() > 1) {
        // With a single button the answer keeps its initial Default: an alert with only "OK" that
        // is closed by Escape reads as OK.
        answer.button = AlertReturn::Alternate;
    }
    answer.suppressed = made.box->checkBox() != nullptr && made.box->checkBox()->isChecked();
    return answer;
}

} // namespace

DialogService& DialogService::shared() {
    if (!sharedSlot()) {
        sharedSlot() = std::make_unique<WidgetDialogService>();
    }
    return *sharedSlot();
}

std::unique_ptr<DialogService> DialogService::setShared(std::unique_ptr<DialogService> service) {
    // The old service is handed over, not destroyed, so references from shared() stay valid while
    // the caller keeps it. It is null if none was made yet.
    std::unique_ptr<DialogService> previous = std::move(sharedSlot());
    sharedSlot() = std::move(service);
    return previous;
}

AlertAnswer WidgetDialogService::runModal(const AlertSpec& alert) {
    affinity_.check();
    AlertBox made = makeBox(nullptr, alert);
    made.box->setWindowModality(Qt::ApplicationModal);
    made.box->exec();
    // Read before the delete, because answerOf asks the box for its clicked button and its check
    // box.
    const AlertAnswer answer = answerOf(made);
    delete made.box;
    return answer;
}

void WidgetDialogService::beginSheet(QWidget* window, const AlertSpec& alert,
                                     std::function<void(AlertAnswer)> done) {
    affinity_.check();
    AlertBox made = makeBox(window, alert);
    made.box->setAttribute(Qt::WA_DeleteOnClose);
    made.box->setWindowModality(window != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    made.box->setProperty(kSheetProperty, true);
    // The box is also the connection's context, so the handler cannot run after the box is gone.
    // It holds a copy of `made`, since the local one ends with this call.
    QObject::connect(made.box, &QMessageBox::finished, made.box,
                     [made, done = std::move(done)](int) {
                         if (!done) {
                             return;
                         }
                         // Checked first: a sheet ended by the program has no clicked button, and
                         // answerOf would report a two-button one as Alternate.
                         if (made.box->property(kAbortedProperty).toBool()) {
                             done(AlertAnswer{AlertReturn::Aborted, false});
                         } else {
                             done(answerOf(made));
                         }
                     });
    made.box->open();
}

void WidgetDialogService::endSheet(QWidget* window) {
    affinity_.check();
    if (window == nullptr) {
        return;
    }
    for (QMessageBox* box : window->findChildren<QMessageBox*>()) {
        // The property leaves out message boxes that beginSheet did not open, and the visibility
        // test leaves out sheets that have ended but are not deleted yet.
        if (box->property(kSheetProperty).toBool() && box->isVisible()) {
            // Must be set before done(), which emits finished at once: the sheet's callback runs
            // inside this call.
            box->setProperty(kAbortedProperty, true);
            box->done(0);
        }
    }
}

} // namespace tavrel::app
