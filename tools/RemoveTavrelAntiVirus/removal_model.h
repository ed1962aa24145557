// Remove Tavrel Anti-Virus without its widgets: where the installer bundle is, what each installer
// state is called here, and ZTKRemoveAppDelegate, which starts the deployer Plantwright as root,
// follows it and moves the wizard between its three panes through a RemovalView.
//
// Trust: the deployer runs as root, so only root's word counts. Its two notifications are heard
// from root posters only, a service name that is not a safe name is ignored, the status proxy
// connects only to a root server, and a call that does not reach the service counts as the
// deployer's failure (state 1), never as its state 0.
//
// Threads: the main thread, which runs the main run loop (the Qt one in the application).
// Not for: drawing (removal_window.h).
#pragma once

#include "foundation/distantobject/distant_object.h"
#include "platform/notify/distributed_center.h"
#include "platform/process/process.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::removal {

inline constexpr std::string_view kZTKInstallerReceiptPath = "/Library/Application Support/Tavrel";
inline constexpr std::string_view kZTKInstallerApplicationName = "Installer.app";
// Searched in this order.
inline constexpr std::string_view kEditionFolders[] = {"qpv", "qpv-sx", "zh"};
inline constexpr const char* kLogIdentity = "Remove Tavrel Anti-Virus";
inline constexpr const char* kLogFacility = "install";
// Asks for an administrator and runs a program as root (Debian's polkit front end).
inline constexpr std::string_view kPkexecProgram = "/usr/bin/pkexec";
// pkexec's status when the dialog was dismissed or the user is not authorized.
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecNotAuthorized = 127;

// The first edition's installer bundle (resolved) whose deployer exists, else nullopt.
std::optional<std::string> receiptPath();

// The title shown for a state ("The removal was successful.", "Removing", "Unknown state", ...).
std::string_view titleForState(int state);
// The summary's explanation for a state; "" for states that have none.
std::string_view getExplanationForState(int state);
// The bar for a getProgress answer: the per cent done, or nullopt (busy) above 100.
std::optional<int> barValueForProgress(std::int64_t progress);

// sortLanguagesInPreferredOrder: a copy of `languages` with the first of `preferred` that it holds
// moved to the front ("en-US" and "en_US" are the same language).
std::vector<std::string> sortLanguagesInPreferredOrder(std::vector<std::string> languages,
                                                       const std::vector<std::string>& preferred);
// The same against the user's interface languages (QLocale::uiLanguages).
std::vector<std::string> sortLanguagesInPreferredOrder(std::vector<std::string> languages);

// The language the application is written in; its localization comes first when the user
// prefers none of those the application has.
inline constexpr std::string_view kDevelopmentLocalization = "en";
// The languages of the <language>.lproj folders in `resourcesFolder`: the development language
// first, then the others by name.
std::vector<std::string> localizationsIn(const std::string& resourcesFolder);

enum class Pane { None, Introduction, Progress, Summary };
// "introductionPane", "progressPane", "summaryPane" ("" for none).
std::string_view paneName(Pane pane);

// What the wizard window shows; ZTKRemoveAppDelegate drives it.
class RemovalView {
  public:
    virtual ~RemovalView() = default;
    // Each marks its own step as current and the two others as not current.
    // introduction: the text to show, or nullopt to keep what is shown.
    virtual void showIntroductionPane(const std::optional<std::string>& introduction) = 0;
    virtual void showProgressPane() = 0;
    virtual void showSummaryPane(bool failure, std::string_view title,
                                 std::string_view explanation) = 0;
    virtual void setProgressLine(std::string_view text) = 0;
    // The bar's value (0 to 100), or nullopt for a busy bar.
    virtual void setProgressValue(std::optional<int> percent) = 0;
    // Ends the application.
    virtual void terminate() = 0;
};

class ZTKRemoveAppDelegate {
  public:
    // init and awakeFromNib: opens the logger, orders `localizations` (the resources' languages)
    // and shows the introduction pane. `resourcesFolder` holds <language>.lproj folders.
    ZTKRemoveAppDelegate(RemovalView& view, RunLoop& loop, std::string resourcesFolder,
                         std::vector<std::string> localizations);
    ~ZTKRemoveAppDelegate();
    ZTKRemoveAppDelegate(const ZTKRemoveAppDelegate&) = delete;
    ZTKRemoveAppDelegate& operator=(const ZTKRemoveAppDelegate&) = delete;

    // Observes the deployer's two notifications from root, about receiptPath() (or any object
    // when there is no bundle).
    void applicationDidFinishLaunching();
    // Continue.
    void startRemoval();
    void goBack();
    // Close, and the window closing.
    void quit();

    void handlePlantwrightStartNotification(const notify::DistributedNotification& notification);
    void handlePlantwrightUpdateNotification(const notify::DistributedNotification& notification);
    void plantwrightUpdate();
    void pollProgress();
    // `answered`: whether the call that was just made reached the service.
    bool checkPlantwrightException(bool answered);
    void setInstallerState(int state);

    void showIntroductionPane();
    void showProgressPane();
    void showSummaryPane();

    // The resource's text, or nullopt (logged) when it is missing or unreadable.
    std::optional<std::string> loadTextViewContainerFrom(std::string_view name,
                                                         std::string_view type,
                                                         std::string_view localization) const;

    int installerState() const { return installerState_; }
    Pane currentPane() const { return currentPane_; }
    const std::string& plantwrightServiceName() const { return plantwrightServiceName_; }
    bool hasPlantwright() const { return plantwright_ != nullptr; }
    const std::vector<std::string>& localizations() const { return localizations_; }

  private:
    bool launchDeployer(const std::string& deployer);
    void deployerEnded(process::ExitStatus status);
    void stopPolling();

    RemovalView& view_;
    RunLoop& loop_;
    const std::string resourcesFolder_;
    std::vector<std::string> localizations_;
    Pane currentPane_ = Pane::None;
    Timer progressTimer_;
    std::unique_ptr<TavrelDistantObject> plantwright_;
    int installerState_ = 0;
    std::string plantwrightServiceName_;
    std::vector<notify::DistributedNotificationCenter::Registration> observations_;
    process::ChildProcess deployer_;
    bool deployerViaPkexec_ = false;
    bool loggerOpen_ = false;
    ThreadAffinity affinity_;
};

} // namespace tavrel::removal
