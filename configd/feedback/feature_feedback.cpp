/*
 * Decides when a feature report goes out and whether it can be sent, then passes the finished name
 * to the look-up thread. start() runs on the feedback thread and has the main loop create the
 * timers through posted tasks. A timer or a settings change then leads to sendFeatureFeedback(),
 * which has the domain validated before the name is built. The mutex covers what start() and
 * stopStarting() share; the timers and the log memory belong to the main thread.
 */
#include "configd/feedback/feature_feedback.h"

#include "configd/core/caller_identity.h"
#include "configd/core/settings_change_observer.h"
#include "configd/core/settings_keys.h"
#include "foundation/logger/logger.h"

#include <algorithm>
#include <exception>
#include <pthread.h>
#include <random>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// The feedback thread's loop runs in slices so that it notices when it has nothing left.
constexpr auto kStartSlice = 1s;
constexpr std::size_t kMaxHostNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

std::uint32_t systemRandom() {
    std::random_device device;
    return static_cast<std::uint32_t>(device());
}

// A domain we can end a host name with: dot-separated labels of letters, digits and hyphens.
bool isHostName(std::string_view name) {
    if (name.empty() || name.size() > kMaxHostNameLength) {
        return false;
    }
    std::size_t labelLength = 0;
    for (char character : name) {
        if (character == '.') {
            // A dot with nothing before it ends an empty label, so ".a" and "a..b" are refused
            // here.
            if (labelLength == 0) {
                return false;
            }
            labelLength = 0;
            continue;
        }
        const bool allowed = (character >= 'a' && character <= 'z') ||
                             (character >= 'A' && character <= 'Z') ||
                             (character >= '0' && character <= '9') || character == '-';
        // The counter rises only after the character has passed the first test: the 63rd character
        // of a label is accepted, the 64th is not.
        if (!allowed || ++labelLength > kMaxLabelLength) {
            return false;
        }
    }
    // The last label has no dot after it to trigger the check above, so it is checked here: "a.b."
    // ends with a length of 0 and is refused.
    return labelLength != 0;
}

// The resolver takes a C string of ASCII; a name that is not one cannot be sent.
bool isAsciiText(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char character) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the comparison
        // without this cast.
        const auto byte = static_cast<unsigned char>(character);
        return byte != 0 && byte < 0x80;
    });
}

} // namespace

// The common settings are copied for this object first and moved into reportName_ afterwards.
// environment_ is declared before reportName_ and lookups_ because both are initialised from it;
// keep that order in the class.
KVQFeatureFeedback::KVQFeatureFeedback(std::shared_ptr<KVQGlobalSettings> commonPreferences,
                                       std::shared_ptr<KVQGlobalSettings> deviceControlPreferences,
                                       std::shared_ptr<KVQGlobalSettings> appControlPreferences,
                                       std::shared_ptr<KVQGlobalSettings> updatePreferences,
                                       KVQFeatureFeedbackEnvironment environment)
    : commonPreferences_(commonPreferences), environment_(std::move(environment)),
      reportName_(std::move(commonPreferences), std::move(deviceControlPreferences),
                  std::move(appControlPreferences), std::move(updatePreferences),
                  environment_.system),
      lookups_(environment_.resolver), alive_(std::make_shared<KVQFeatureFeedback*>(this)) {}

// alive_ is the last member and so is destroyed first, which makes lock() fail in tasks still
// queued. Those tasks run on the same thread as this destructor, so none can be halfway through
// using the object.
KVQFeatureFeedback::~KVQFeatureFeedback() {
    mainThread_.check();
}

bool KVQFeatureFeedback::startObserving(notify::DistributedNotificationCenter& center) {
    mainThread_.check();
    registration_ = observeGlobalSettingsChanges(
        center, "the feature feedback",
        [this](const pl::Dictionary& userInfo) { handleGlobalSettingsDidChange(userInfo); });
    return static_cast<bool>(registration_);
}

// The added 1 rules out a zero delay: 600 gives 0 + 1 = 1 s, and 1199 gives 599 + 1 = 600 s.
std::chrono::seconds KVQFeatureFeedback::handOverDelay(std::uint32_t random) {
    return std::chrono::seconds(random % kFeatureFeedbackRandomDelay + 1);
}

void KVQFeatureFeedback::start() {
    // Every deadline counts from here, whenever the main loop gets round to arming it.
    const Clock::TimePoint started = environment_.clock->now();
    const std::weak_ptr<KVQFeatureFeedback*> alive = alive_;
    // Posted before the stop flag is looked at, so an early stopStarting() holds back the
    // repeating timer but not these two.
    environment_.mainLoop.post([alive, started] {
        if (auto self = alive.lock()) {
            (*self)->addInitialTimers(started);
        }
    });

    RunLoop loop(environment_.clock);
    {
        // The flag is tested and the loop published under one lock. A stop that came earlier is
        // seen in the flag, and a later one finds the loop; without the flag an early stop would
        // be lost and the thread would wait out the whole delay.
        std::lock_guard lock(startMutex_);
        if (stopStarting_) {
            return;
        }
        startLoop_ = loop.ref();
    }
    const std::uint32_t random = environment_.random ? environment_.random() : systemRandom();
    // Counted from `started` like the other deadlines: the clock may have moved on while this
    // thread was getting here.
    Timer handOver = loop.addTimer(handOverDelay(random), [this, alive, started] {
        environment_.mainLoop.post([alive, started] {
            if (auto self = alive.lock()) {
                (*self)->addTimer(started);
            }
        });
    });
    // If the timer was made 2 s after `started` with a delay of 10 s, it would fire at 12 s; this
    // moves it back to 10 s.
    handOver.setFireTime(started + handOverDelay(random));
    while (loop.hasSources()) {
        if (loop.runFor(kStartSlice)) {
            break;
        }
    }
    // Cleared while the local loop still exists, so that a later stopStarting() does not act on a
    // loop that has ended.
    std::lock_guard lock(startMutex_);
    startLoop_ = RunLoopRef();
}

void KVQFeatureFeedback::stopStarting() {
    std::lock_guard lock(startMutex_);
    stopStarting_ = true;
    startLoop_.stop();
}

// addTimer() takes a delay, so each deadline is turned into the time that remains: a task that
// runs 5 s after `started` arms the first timer for 60 - 5 = 55 s.
void KVQFeatureFeedback::addInitialTimers(Clock::TimePoint started) {
    mainThread_.check();
    RunLoop& loop = *RunLoop::current();
    const Clock::TimePoint now = loop.now();
    initializationTimer_ = loop.addTimer(started + kFeatureFeedbackInitializationDelay - now,
                                         [this] { featureFeedbackQuery(); });
    customerIdRefreshTimer_ = loop.addTimer(started + kTimeBetweenCustomerIdRefreshes - now,
                                            [this] { refreshCustomerId(); });
}

// The repeating timer keeps the phase it was made with on the feedback thread: its first report
// is one period after start, however late the hand-over came.
void KVQFeatureFeedback::addTimer(Clock::TimePoint started) {
    mainThread_.check();
    RunLoop& loop = *RunLoop::current();
    feedbackTimer_ =
        loop.addRepeatingTimer(kTimeBetweenFeatureFeedback, [this] { featureFeedbackQuery(); });
    // A hand-over 300 s after start leaves 21600 - 300 = 21300 s to the first report; without this
    // line it would come a full period after the hand-over.
    feedbackTimer_.setNextFire(started + kTimeBetweenFeatureFeedback - loop.now());
}

void KVQFeatureFeedback::featureFeedbackQuery() {
    mainThread_.check();
    const CallerIdentity self = CallerIdentity::thisProcess();
    // The key's presence is tested first so that a missing key is not taken for NO. Without common
    // settings the test is passed as well, but feedbackDomain() then finds no domain and nothing
    // is sent.
    if (commonPreferences_ && commonPreferences_->objectForKey(kFeatureFeedbackEnabledKey) &&
        !commonPreferences_->boolForKey(self, kFeatureFeedbackEnabledKey)) {
        return;
    }
    sendFeatureFeedback();
}

void KVQFeatureFeedback::refreshCustomerId() {
    mainThread_.check();
    if (commonPreferences_) {
        commonPreferences_->stringForKey(CallerIdentity::thisProcess(), "NimbrelCustomerID");
    }
}

void KVQFeatureFeedback::handleGlobalSettingsDidChange(const pl::Dictionary& userInfo) {
    mainThread_.check();
    const auto changed = userInfo.find(KVQGlobalSettingsKeyModified);
    if (changed == userInfo.end() || changed->second != pl::Value(kFeatureFeedbackEnabledKey) ||
        !commonPreferences_) {
        return;
    }
    // Only the name of the changed key is taken from the notification; the value is read afresh
    // from the settings.
    if (commonPreferences_->boolForKey(CallerIdentity::thisProcess(), kFeatureFeedbackEnabledKey)) {
        sendFeatureFeedback();
    }
}

void KVQFeatureFeedback::sendFeatureFeedback() {
    mainThread_.check();
    std::optional<std::string> name = featureFeedback();
    if (!name) {
        return;
    }
    // The domain has already been limited to letters, digits, dots and hyphens, but the IDs in the
    // name come from the settings as stored.
    if (!isAsciiText(*name)) {
        tavrellogger_log(log::Level::Error,
                         "Feature feedback not sent: the report name is not ASCII text");
        return;
    }
    // A refused name is dropped, not queued here; the next timer or settings change builds a new
    // one.
    if (!lookups_.lookUp(std::move(*name))) {
        tavrellogger_log(log::Level::Warning,
                         "Feature feedback not sent: earlier look-ups have not finished");
    }
}

std::optional<std::string> KVQFeatureFeedback::featureFeedback() {
    mainThread_.check();
    std::optional<std::string> domain = feedbackDomain();
    if (!domain) {
        return std::nullopt;
    }
    return reportName_.featureFeedback(*domain);
}

std::optional<std::string> KVQFeatureFeedback::feedbackDomain() {
    std::optional<std::string> domain;
    if (commonPreferences_) {
        domain = commonPreferences_->stringForKey(CallerIdentity::thisProcess(),
                                                  kFeatureFeedbackDomainKey);
    }
    if (!domain || domain->empty()) {
        logOnce("Feature feedback not sent: no feedback domain is configured (\"" +
                std::string(kFeatureFeedbackDomainKey) + "\")");
        return std::nullopt;
    }
    if (!isHostName(*domain)) {
        logOnce("Feature feedback not sent: the feedback domain (\"" +
                std::string(kFeatureFeedbackDomainKey) + "\") is not a host name");
        return std::nullopt;
    }
    // Forgetting the last problem once the domain is usable lets the same problem be logged again
    // if it returns.
    loggedDomainProblem_.clear();
    return domain;
}

void KVQFeatureFeedback::logOnce(const std::string& text) {
    mainThread_.check();
    if (loggedDomainProblem_ != text) {
        loggedDomainProblem_ = text;
        tavrellogger_log(log::Level::Notice, text);
    }
}

// thread_ is declared last, so the mutex and the flag exist before the thread can touch them. An
// exception that left the thread function would end the process, hence the catch; the flag is set
// after a failure too.
KVQFeatureFeedbackThread::KVQFeatureFeedbackThread(KVQFeatureFeedback& feedback)
    : feedback_(feedback), thread_([this] {
          ::pthread_setname_np(::pthread_self(), "feedback");
          try {
              feedback_.start();
          } catch (const std::exception& failure) {
              tavrellogger_log(log::Level::Error,
                               std::string("Feature feedback start-up failed: ") + failure.what());
          }
          std::lock_guard lock(mutex_);
          finished_ = true;
      }) {}

KVQFeatureFeedbackThread::~KVQFeatureFeedbackThread() {
    // Must come before the join, which could otherwise wait for the rest of the random delay.
    feedback_.stopStarting();
    thread_.join();
}

bool KVQFeatureFeedbackThread::hasFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

} // namespace tavrel
