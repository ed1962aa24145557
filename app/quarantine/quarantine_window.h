// The Quarantine Manager window: the table of threats, the lock of "com.tavrel.cleanup", the
// clean-up, clear and reveal actions with their confirmations, the details of the selection, the
// clean-up error and restart prompts, and what scripting and the other windows ask of it.
//
// QDMQuarantineAuthorization is the window's lock: each change of it re-reads the list (the
// server shows a locked user only what that user may read) and keeps the selection.
// QDMQuarantineManagerController owns the window and the model below it; it is made when the
// application starts, so the list is live before the window is first shown.
//
// Texts from the server (threat names, paths) are shown as plain text everywhere: cells draw them
// as text, labels take them as plain text, and the one link label escapes them.
//
// User defaults (QSettings): "ShowCleanupWarning" (true), "DiscloseThreatDetails" (false),
// "QuarantineManagerWindowFrame".
//
// Threads: the GUI thread.
#pragma once

#include "app/quarantine/path_truncation.h"
#include "app/quarantine/quarantine_adaptor.h"
#include "app/quarantine/threat_details.h"
#include "app/quarantine/threat_details_view.h"
#include "app/quarantine/threats_model.h"
#include "desktop/qt/controls.h"
#include "desktop/qt/dialog_service.h"
#include "platform/runloop/thread_affinity.h"

#include <QDBusConnection>
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolButton>
#include <QUrl>
#include <functional>
#include <memory>

namespace tavrel::app {

class QDMQuarantineAuthorization final : public QuarantineAuthorizationSource {
  public:
    QDMQuarantineAuthorization(RunLoop& loop,
                               std::shared_ptr<security::AuthorizationBackend> backend,
                               QDMQuarantineManagerAdaptor& adaptor,
                               notify::LocalNotificationCenter& center);
    ~QDMQuarantineAuthorization() override;

    bool isAuthorized() const override { return authorized_; }
    std::optional<pl::Data> externalFormData() const override;
    // Asks for the first status, which reads the list for the first time.
    void updateStatus();
    // The lock button; the window places it and then owns it.
    AuthorizationView* authView() const { return authView_; }

  private:
    void setAuthorized(bool authorized);

    QDMQuarantineManagerAdaptor& adaptor_;
    notify::LocalNotificationCenter& center_;
    QPointer<AuthorizationView> authView_;
    bool authorized_ = false;
    ThreadAffinity affinity_;
};

// A threat name drawn as a link: blue and underlined, white on the selection. Sizes of names
// drawn so are measured once and kept (QDMThreatLinkCell's cache).
class QDMThreatLinkCell : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    // The size of the name drawn as a link in `font`, from the cache.
    static QSize sizeOfString(const QString& name, const QFont& font);
    static int cachedSizeCount();
};

// The scripting side's handle on the window's rows.
class QDMQuarantineManagerScriptController {
  public:
    explicit QDMQuarantineManagerScriptController(QDMQuarantineManagerAdaptor& adaptor)
        : adaptor_(adaptor) {}
    const std::vector<QDMQuarantineManagerAdaptor::Row>& threats() const {
        return adaptor_.threats();
    }

  private:
    QDMQuarantineManagerAdaptor& adaptor_;
};

// What the window asks of the desktop; tests give a private bus and record opened links.
struct QuarantineDesktop {
    QDBusConnection sessionBus = QDBusConnection::sessionBus();
    QDBusConnection systemBus = QDBusConnection::systemBus();
    std::function<void(const QUrl&)> openUrl; // QDesktopServices::openUrl when empty
};

class QDMQuarantineManagerController {
  public:
    using Row = QDMQuarantineManagerAdaptor::Row;

    QDMQuarantineManagerController(
        RunLoop& loop, QDMQuarantineServerConnection& server,
        std::shared_ptr<security::AuthorizationBackend> backend, QuarantineDesktop desktop = {},
        notify::LocalNotificationCenter& center = notify::LocalNotificationCenter::defaultCenter());
    ~QDMQuarantineManagerController();
    QDMQuarantineManagerController(const QDMQuarantineManagerController&) = delete;
    QDMQuarantineManagerController& operator=(const QDMQuarantineManagerController&) = delete;

    static void restoreDefaultCleanupWarningSetting();

    // Clears the selection, brings the window up and asks the server to rescan the list.
    void showWindow();
    bool isCleaning() const { return cleaning_; }
    bool hasThreats() const { return hasThreats_; }
    // Some row needs the user: a manual clean-up, a restart, a full scan, or no clean-up at all.
    bool hasThreatsAndIssues() const;
    void setHasThreatsObserver(std::function<void(bool)> observer) {
        hasThreatsObserver_ = std::move(observer);
    }
    // Told the number of listed threats after each change of the list.
    void setThreatCountObserver(std::function<void(std::size_t)> observer) {
        threatCountObserver_ = std::move(observer);
    }

    // The window's actions.
    void cleanupThreat();
    void removeThreatFromList();
    void revealThreat();
    void discloseThreatDetails(bool shown);
    // Scripting: no confirmation; false (nothing sent) while the lock is closed, as the server
    // would not answer.
    bool cleanupSpecificThreat(const Row& row);
    bool removeSpecificThreat(const Row& row);
    QDMQuarantineManagerScriptController& scriptController() { return scriptController_; }

    // The selection tests the buttons follow.
    bool cleanupableThreatInSelection() const;
    bool revealThreatInSelection() const;
    std::vector<Row> selectedRows() const;

    // The parts tests look at.
    QWidget* window() const { return window_.get(); }
    QTableView* tableView() const { return table_; }
    QDMQuarantineManagerAdaptor& adaptor() { return adaptor_; }
    QDMQuarantineAuthorization& authorization() { return authorization_; }
    QDMThreatsArrayController& arrangedThreats() { return arranged_; }
    QItemSelectionModel& selection() const { return *table_->selectionModel(); }
    QPushButton* cleanupButton() const { return cleanupButton_; }
    QPushButton* revealButton() const { return revealButton_; }
    QPushButton* clearButton() const { return clearButton_; }
    QLabel* threatNameField() const { return detailsController_.threatNameField(); }
    QLabel* locationField() const { return detailsController_.componentsListField(); }
    QLabel* originalLocationField() const { return detailsController_.originalLocationsField(); }
    QLabel* actionsField() const { return detailsController_.actionsField(); }
    const CompositeThreat& compositeThreat() const { return detailsController_.compositeThreat(); }
    // The place of a threat name's link text in the table (viewport coordinates).
    QRect linkRectOfRow(int arrangedRow) const;

  private:
    void buildWindow();
    void cleanupRows(const std::vector<Row>& rows);
    void reallyCleanupRows(const std::vector<Row>& rows);
    void cleanupFinished();
    void handleCleanupError(const notify::LocalNotification& notification);
    void rebootRequired();
    void authorizationStatusChanged();
    void threatListChanged();
    void selectionChanged();
    void resetButtonProperties();
    void openUrl(const QUrl& url) const;
    void revealItem(const QString& path) const;
    bool eventFilterOfTable(QEvent* event);
    void saveWindowFrame();

    RunLoop& loop_;
    QuarantineDesktop desktop_;
    notify::LocalNotificationCenter& center_;
    QDMQuarantineManagerAdaptor adaptor_;
    QDMQuarantineAuthorization authorization_;
    QDMQuarantineManagerScriptController scriptController_;
    QDMThreatsTableModel model_;
    QDMThreatsArrayController arranged_;
    QDMThreatDetailsController detailsController_;
    std::unique_ptr<QWidget> window_;
    QTableView* table_ = nullptr;
    QPushButton* cleanupButton_ = nullptr;
    QPushButton* revealButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QToolButton* disclosureButton_ = nullptr;
    DisclosableView* details_ = nullptr;
    std::unique_ptr<QObject> tableFilter_;
    std::unique_ptr<QObject> windowFilter_;

    bool cleaning_ = false;
    bool hasThreats_ = false;
    std::function<void(bool)> hasThreatsObserver_;
    std::function<void(std::size_t)> threatCountObserver_;
    // The rows of the clean-up under way, whose marks go when it fails.
    std::vector<Row> rowsBeingCleaned_;
    // The clean-up warning while it is up; cleared (and so ended) by its answer or by the lock.
    std::shared_ptr<std::function<void(AlertAnswer)>> cleanupThreatWarning_;
    std::vector<notify::LocalNotificationCenter::Registration> registrations_;
    // Sheets may answer after the window went; their answers then do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    ThreadAffinity affinity_;
};

} // namespace tavrel::app
