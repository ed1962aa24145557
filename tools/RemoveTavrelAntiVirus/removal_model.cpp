/*
 * Starts the deployer, follows it through a distant object and turns its answers into pane changes
 * on the view. A successful launch shows the progress pane and arms a one-second timer; the start
 * notification then supplies the service name the proxy is built from. Update notifications and
 * timer ticks both ask that proxy for the state, and setInstallerState chooses the pane. A missing
 * bundle, a proxy that fails or a deployer that ends too early is turned into state 1, so it
 * reaches the summary by the same path as a reported failure.
 */
#include "tools/RemoveTavrelAntiVirus/removal_model.h"

#include "foundation/logger/logger.h"
#include "outside/helpers/plantwright/plantwright_protocol.h"
#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"
#include "tools/RemoveTavrelAntiVirus/installer_constants.h"

#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <cstdarg>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

// POSIX leaves this declaration to the program; launchDeployer copies the entries for the child.
extern char** environ;

namespace tavrel::removal {
namespace {

using namespace std::chrono_literals;
using log::Level;
namespace pw = plantwright;

constexpr auto kPollInterval = 1s;

// The attribute has the compiler check the arguments against the format. GCC accepts it in this
// position on a declaration but not on a definition, hence the separate prototype.
void logLine(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logLine(Level level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    tavrellogger_logv(level, format, arguments);
    va_end(arguments);
}

// Only the separator is unified. Case and region still count, so "en" does not match "en_US".
std::string languageKey(std::string language) {
    std::replace(language.begin(), language.end(), '-', '_');
    return language;
}

} // namespace

// Looks for the deployer inside the bundle, not just for the bundle, so a folder left without its
// deployer is passed over for the next edition. F_OK tests existence only; whether it can be run
// shows at launch.
std::optional<std::string> receiptPath() {
    const std::string receipts = paths::resolve(kZTKInstallerReceiptPath);
    for (std::string_view edition : kEditionFolders) {
        const std::string bundle =
            receipts + "/" + std::string(edition) + "/" + std::string(kZTKInstallerApplicationName);
        const std::string deployer = bundle + "/" + std::string(pw::kZTKPlantwrightPath);
        if (::access(deployer.c_str(), F_OK) == 0) {
            logLine(Level::Info, "Found receipt at :%s", bundle.c_str());
            return bundle;
        }
    }
    return std::nullopt;
}

// The order of the tests matters: 3 is also in the failure mask, so it has to be caught before
// isFailureState. Thus 3 gives "Unknown state", 4 gives "The removal failed." and 20 falls through
// to "Removing".
std::string_view titleForState(int state) {
    if (state == 0) {
        return "The removal was successful.";
    }
    // The installer's words for these do not fit a removal.
    if (state == 3 || state == 15 || state == 18) {
        return "Unknown state";
    }
    if (isFailureState(state)) {
        return "The removal failed.";
    }
    return getNameForState(state); // its own word for a step, "Unknown state" for the rest
}

std::string_view getExplanationForState(int state) {
    if (state == 0) {
        return "The software was removed.";
    }
    // The same states as isFailureState, written out here, so a change to that mask has to be
    // repeated.
    if ((state >= 1 && state <= 10) || state == 21) {
        return "The software was not successfully removed.";
    }
    return "";
}

// Both limits are applied to the 64-bit value before it is narrowed, so a huge answer cannot wrap
// into the valid range. -5 gives 0, 40 gives 40 and 101 gives nullopt.
std::optional<int> barValueForProgress(std::int64_t progress) {
    if (progress > 100) {
        return std::nullopt;
    }
    return static_cast<int>(std::max<std::int64_t>(progress, 0));
}

// The best match is rotated to the front and the others keep their order. With {"en", "de", "fr"}
// and the preferences {"fr_FR", "fr"}, "fr_FR" matches nothing, then "fr" does, giving {"fr",
// "en", "de"}. Without a match the list comes back unchanged.
std::vector<std::string> sortLanguagesInPreferredOrder(std::vector<std::string> languages,
                                                       const std::vector<std::string>& preferred) {
    for (const std::string& language : preferred) {
        const auto held = std::find_if(languages.begin(), languages.end(), [&](const auto& own) {
            return languageKey(own) == languageKey(language);
        });
        if (held != languages.end()) {
            std::rotate(languages.begin(), held, held + 1);
            // Stops at the first hit; going on would let a less preferred language take the front.
            break;
        }
    }
    return languages;
}

std::vector<std::string> sortLanguagesInPreferredOrder(std::vector<std::string> languages) {
    std::vector<std::string> preferred;
    for (const QString& language : QLocale().uiLanguages()) {
        preferred.push_back(language.toStdString());
    }
    return sortLanguagesInPreferredOrder(std::move(languages), preferred);
}

std::vector<std::string> localizationsIn(const std::string& resourcesFolder) {
    std::vector<std::string> languages;
    std::error_code error;
    // With the error code, a missing folder gives an empty range instead of an exception. The list
    // is then empty, which showIntroductionPane allows for.
    for (const auto& entry : std::filesystem::directory_iterator(resourcesFolder, error)) {
        if (entry.path().extension() == ".lproj") {
            languages.push_back(entry.path().stem().string());
        }
    }
    // Directory order is unspecified, so it is fixed here. false sorts before true: "en" becomes
    // (false, "en") and comes ahead of "de" as (true, "de"), although "de" is first by name.
    std::sort(languages.begin(), languages.end(), [](const std::string& a, const std::string& b) {
        return std::pair(a != kDevelopmentLocalization, a) <
               std::pair(b != kDevelopmentLocalization, b);
    });
    return languages;
}

std::string_view paneName(Pane pane) {
    switch (pane) {
    case Pane::Introduction:
        return "introductionPane";
    case Pane::Progress:
        return "progressPane";
    case Pane::Summary:
        return "summaryPane";
    case Pane::None:
        break;
    }
    return "";
}

// The view is called from within this constructor, so it has to be ready to show a pane by then.
// The logger is opened first because loading the introduction may already log.
ZTKRemoveAppDelegate::ZTKRemoveAppDelegate(RemovalView& view, RunLoop& loop,
                                           std::string resourcesFolder,
                                           std::vector<std::string> localizations)
    : view_(view), loop_(loop), resourcesFolder_(std::move(resourcesFolder)) {
    tavrellogger_open(kLogIdentity, kLogFacility);
    loggerOpen_ = true;
    // The proxy forwards only the selectors of a protocol the process knows.
    pw::ZTKInstallationStatusProtocol();
    // Has to come before showIntroductionPane, which loads the text for the front entry.
    localizations_ = sortLanguagesInPreferredOrder(std::move(localizations));
    showIntroductionPane();
}

ZTKRemoveAppDelegate::~ZTKRemoveAppDelegate() {
    // quit may have closed the logger already; the flag prevents a second close.
    if (loggerOpen_) {
        tavrellogger_close();
    }
}

void ZTKRemoveAppDelegate::applicationDidFinishLaunching() {
    affinity_.check();
    notify::ObserverOptions fromRoot;
    fromRoot.acceptedUids = std::vector<uid_t>{0};
    const std::string object = receiptPath().value_or("");
    auto& center = notify::DistributedNotificationCenter::defaultCenter();
    std::string error;
    for (const auto& [name, handler] :
         {std::pair{pw::kZTKInstallationStatusServiceStartedNotification,
                    &ZTKRemoveAppDelegate::handlePlantwrightStartNotification},
          std::pair{pw::kZTKInstallationStatusUpdatedNotification,
                    &ZTKRemoveAppDelegate::handlePlantwrightUpdateNotification}}) {
        // The callback holds a bare this, so it must not run once the delegate is destroyed.
        auto registration = center.addObserver(
            std::string(name), object,
            [this, handler](const notify::DistributedNotification& notification) {
                (this->*handler)(notification);
            },
            fromRoot, &error);
        if (!registration) {
            logLine(Level::Error, "Cannot observe %s: %s", std::string(name).c_str(),
                    error.c_str());
        }
        observations_.push_back(std::move(registration));
    }
}

void ZTKRemoveAppDelegate::startRemoval() {
    affinity_.check();
    const std::optional<std::string> receipt = receiptPath();
    if (!receipt) {
        logLine(Level::Error, "No supported products to remove.");
        // State 1 is a completion state, so this goes straight to the summary pane without passing
        // through the progress pane.
        setInstallerState(1);
        return;
    }
    // A failed launch is only logged and leaves the introduction pane up, so Continue can be
    // pressed again. After a successful one the progress pane must follow at once, because
    // deployerEnded disregards an exit while another pane is current.
    if (!launchDeployer(*receipt + "/" + std::string(pw::kZTKPlantwrightPath))) {
        return;
    }
    showProgressPane();
}

// True means only that the process was started. Whether the user was authorized, or the removal
// worked, is learned later from deployerEnded or the status service.
bool ZTKRemoveAppDelegate::launchDeployer(const std::string& deployer) {
    // The deployer's output is never read: it goes where it cannot fill a pipe and stall it.
    const UniqueFd nowhere(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nowhere) {
        logLine(Level::Error, "Authentication failed. Result: %d", -errno);
        return false;
    }
    process::LaunchOptions options;
    // Kept for deployerEnded: 126 and 127 have pkexec's meaning only if pkexec was the program
    // started.
    deployerViaPkexec_ = ::geteuid() != 0;
    if (deployerViaPkexec_) {
        options.path = std::string(kPkexecProgram);
        // The first entry is the program's own name by convention; pkexec takes the next as the
        // program to run and passes on the rest.
        options.arguments = {"pkexec", deployer, "--remove", "--ui"};
    } else {
        options.path = deployer;
        options.arguments = {deployer, "--remove", "--ui"};
    }
    for (char** variable = environ; *variable != nullptr; ++variable) {
        options.environment.emplace_back(*variable);
    }
    options.descriptors = {{nowhere.get(), 0}, {nowhere.get(), 1}, {nowhere.get(), 2}};
    std::string error;
    deployer_ = process::launch(options, &error);
    if (!deployer_) {
        logLine(Level::Error, "Authentication failed. Result: %d", -1);
        return false;
    }
    deployer_.watchExit(loop_, [this](process::ExitStatus status) { deployerEnded(status); });
    return true;
}

void ZTKRemoveAppDelegate::deployerEnded(process::ExitStatus status) {
    // Once the deployer has announced its service, the poll follows it (and notices its end).
    if (!plantwrightServiceName_.empty() || currentPane_ != Pane::Progress) {
        return;
    }
    // Signals are logged as negative numbers to tell them from exit codes: killed by signal 9
    // gives -9, exit code 9 gives 9.
    const int result = status.signaled ? -status.signal : status.code;
    // A refused or dismissed authorization is not a failed removal: the wizard returns to the
    // introduction for another try. The same codes from a deployer started directly count as a
    // failure.
    if (deployerViaPkexec_ && !status.signaled &&
        (status.code == kPkexecDismissed || status.code == kPkexecNotAuthorized)) {
        logLine(Level::Error, "Authentication failed. Result: %d", result);
        showIntroductionPane();
        return;
    }
    logLine(Level::Error, "Plantwright ended before it announced its service. Result: %d", result);
    // Even exit code 0 ends up here, since no service ever reported a result.
    setInstallerState(1);
}

void ZTKRemoveAppDelegate::goBack() {
    affinity_.check();
    showIntroductionPane();
}

void ZTKRemoveAppDelegate::quit() {
    affinity_.check();
    logLine(Level::Info, "Sending shutdownService to service: <%s>%s",
            std::string(pw::kZTKInstallationStatusProtocolName).c_str(),
            plantwrightServiceName_.c_str());
    stopPolling();
    // Without a proxy there is no one to tell, and the logger is left for the destructor to close.
    // The shutdown call is best effort: an exception is logged, and the application ends all the
    // same.
    if (plantwright_) {
        plantwright_->forward(std::string(pw::kShutdownService), {});
        if (const auto& exception = plantwright_->recentException()) {
            logLine(Level::Error, "Plantwright proxy sent exception. %s", exception->what());
        }
        plantwright_.reset();
        if (loggerOpen_) {
            tavrellogger_close();
            loggerOpen_ = false;
        }
    }
    view_.terminate();
}

void ZTKRemoveAppDelegate::handlePlantwrightStartNotification(
    const notify::DistributedNotification& notification) {
    affinity_.check();
    logLine(Level::Debug, "Received %s from %s", notification.name.c_str(),
            notification.object.c_str());
    const auto serviceName =
        notification.userInfo.find(std::string(pw::kZTKInstallationStatusServiceName));
    // Points into the notification, or is null when the key is missing or its value is not a
    // string.
    const std::string* name =
        serviceName == notification.userInfo.end() ? nullptr : serviceName->second.ifString();
    // The name becomes a socket path: only a plain name is used.
    if (name == nullptr || !paths::isSafeComponent(*name)) {
        logLine(Level::Error, "Ignoring a deployer start notification without a usable service "
                              "name.");
        return;
    }
    plantwrightServiceName_ = *name;
    plantwright_ = std::make_unique<TavrelDistantObject>(
        *name, std::string(pw::kZTKInstallationStatusProtocolName), std::nullopt);
    // Has to be set before plantwrightUpdate, which makes the first call through this proxy.
    plantwright_->setTrustedServerUids({0});
    plantwrightUpdate();
}

void ZTKRemoveAppDelegate::handlePlantwrightUpdateNotification(
    const notify::DistributedNotification& notification) {
    affinity_.check();
    logLine(Level::Debug, "Received %s from %s", notification.name.c_str(),
            notification.object.c_str());
    plantwrightUpdate();
}

void ZTKRemoveAppDelegate::plantwrightUpdate() {
    affinity_.check();
    // Update notifications may arrive before the proxy exists or after a failure dropped it; they
    // are then ignored.
    if (!plantwright_) {
        return;
    }
    const std::optional<ipc::Argument> state =
        plantwright_->forwardIfAnswered(std::string(pw::kGetCurrentState), {});
    if (!checkPlantwrightException(state.has_value())) {
        return;
    }
    // An answer that is not an integer becomes 1, a failure; falling back to 0 would report a
    // successful removal.
    const int value = static_cast<int>(state->value().ifInteger().value_or(1));
    logLine(Level::Debug, "Updating notification with state: %d ", value);
    setInstallerState(value);
}

bool ZTKRemoveAppDelegate::checkPlantwrightException(bool answered) {
    affinity_.check();
    if (!plantwright_) {
        return true;
    }
    const auto& exception = plantwright_->recentException();
    if (!exception && answered) {
        return true;
    }
    // A service that is gone answers nothing rather than raising: that is the deployer's failure
    // too, never its state 0.
    const std::string reason =
        exception ? std::string(exception->what()) : "The status service did not answer.";
    logLine(Level::Error, "Plantwright proxy sent exception. %s", reason.c_str());
    // With the proxy gone, later notifications find nothing to ask and quit sends no shutdown
    // call.
    plantwright_.reset();
    setInstallerState(1);
    return false;
}

void ZTKRemoveAppDelegate::pollProgress() {
    affinity_.check();
    // Stays 0 until the start notification has created the proxy, so the bar shows nothing done
    // while the user is still authorizing.
    std::int64_t progress = 0;
    if (plantwright_) {
        const std::optional<ipc::Argument> answer =
            plantwright_->forwardIfAnswered(std::string(pw::kGetProgress), {});
        // The check has already moved the wizard to the summary, so the bar is left alone.
        if (!checkPlantwrightException(answer.has_value())) {
            return;
        }
        progress = answer->value().ifInteger().value_or(0);
    }
    view_.setProgressValue(barValueForProgress(progress));
    // Asking for the state on every tick too means a completion is noticed even when its update
    // notification is missed.
    plantwrightUpdate();
    logLine(Level::Debug, "progress: %ld", static_cast<long>(progress));
}

void ZTKRemoveAppDelegate::setInstallerState(int state) {
    affinity_.check();
    // Stored first because showSummaryPane reads it from the member. State 14 shows
    // "Downloading..." on the progress pane; state 21 shows the failure summary.
    installerState_ = state;
    if (isCompletionState(state)) {
        showSummaryPane();
        return;
    }
    // A start notification can arrive while another pane is up; this brings the progress pane
    // forward, and skips the call when it is already current.
    if (currentPane_ != Pane::Progress) {
        showProgressPane();
    }
    view_.setProgressLine(std::string(titleForState(state)) + "...");
}

void ZTKRemoveAppDelegate::showIntroductionPane() {
    affinity_.check();
    currentPane_ = Pane::Introduction;
    stopPolling();
    std::optional<std::string> introduction;
    // front() on an empty list is undefined. With no localization the view gets nullopt and keeps
    // its text.
    if (!localizations_.empty()) {
        introduction = loadTextViewContainerFrom("Introduction", "html", localizations_.front());
    }
    view_.showIntroductionPane(introduction);
}

void ZTKRemoveAppDelegate::showProgressPane() {
    affinity_.check();
    currentPane_ = Pane::Progress;
    view_.showProgressPane();
    // Leaves a running timer alone, so a repeated call does not restart the interval.
    if (!progressTimer_.isArmed()) {
        progressTimer_ = loop_.addRepeatingTimer(kPollInterval, [this] { pollProgress(); });
    }
}

void ZTKRemoveAppDelegate::showSummaryPane() {
    affinity_.check();
    currentPane_ = Pane::Summary;
    stopPolling();
    view_.showSummaryPane(isFailureState(installerState_), titleForState(installerState_),
                          getExplanationForState(installerState_));
}

void ZTKRemoveAppDelegate::stopPolling() {
    progressTimer_ = Timer();
}

std::optional<std::string>
ZTKRemoveAppDelegate::loadTextViewContainerFrom(std::string_view name, std::string_view type,
                                                std::string_view localization) const {
    // For "Introduction", "html" and "en" this is en.lproj/Introduction.html under the resources
    // folder.
    const std::string path = resourcesFolder_ + "/" + std::string(localization) + ".lproj/" +
                             std::string(name) + "." + std::string(type);
    if (::access(path.c_str(), F_OK) != 0) {
        logLine(Level::Error, "Couldn't find %s with type: %s localization: %s",
                std::string(name).c_str(), std::string(type).c_str(),
                std::string(localization).c_str());
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    // A failed open shows in the file stream, but an empty file sets the failure bit on the string
    // stream instead, so the text is tested as well.
    if (!file || text.str().empty()) {
        logLine(Level::Error, "Attributed string %s is nil", path.c_str());
        return std::nullopt;
    }
    return text.str();
}

} // namespace tavrel::removal
