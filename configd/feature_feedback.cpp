/*
 * Sends a feature report by having the resolver look up a name built from the settings groups,
 * unless feedback is switched off or no usable domain is configured. start() runs on a short-lived
 * thread: it posts the making of the one-shot timers to the main loop, waits out a random delay on
 * a loop of its own, then posts the making of the repeating timer. Reports are sent from those
 * timers or when a settings change turns feedback on. KVQFeatureFeedbackThread owns the thread and
 * must be destroyed before the feedback object it was given.
 */
#include "configd/feature_feedback.h"

#include "configd/caller_identity.h"
#include "configd/settings_keys.h"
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
// The limits DNS sets for a whole name written with dots and for a single label.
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
    // Counts the characters since the last dot, so empty labels are refused: ".a" and "a..b" fail
    // at a dot, "a." at the final return.
    std::size_t labelLength = 0;
    for (char character : name) {
        if (character == '.') {
            if (labelLength == 0) {
                return false;
            }
            labelLength = 0;
            continue;
        }
        const bool allowed = (character >= 'a' && character <= 'z') ||
                             (character >= 'A' && character <= 'Z') ||
                             (character >= '0' && character <= '9') || character == '-';
        // The count goes up before the comparison, so a label of 63 characters passes and the 64th
        // fails.
        if (!allowed || ++labelLength > kMaxLabelLength) {
            return false;
        }
    }
    return labelLength != 0;
}

// The resolver takes a C string of ASCII; a name that is not one cannot be sent.
bool isAsciiText(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char character) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and let them pass
        // the comparison. A zero byte is refused because it would cut the C string short.
        const auto byte = static_cast<unsigned char>(character);
        return byte != 0 && byte < 0x80;
    });
}

} // namespace

// Members are initialised in the order the class declares them, so m_commonPreferences must stay
// ahead of m_reportName, which moves from the same parameter, and m_environment ahead of
// m_reportName and m_lookups, which read it.
KVQFeatureFeedback::KVQFeatureFeedback(std::shared_ptr<KVQGlobalSettings> commonPreferences,
                                       std::shared_ptr<KVQGlobalSettings> deviceControlPreferences,
                                       std::shared_ptr<KVQGlobalSettings> appControlPreferences,
                                       std::shared_ptr<KVQGlobalSettings> updatePreferences,
                                       KVQFeatureFeedbackEnvironment environment)
    : m_commonPreferences(commonPreferences), m_environment(std::move(environment)),
      m_reportName(std::move(commonPreferences), std::move(deviceControlPreferences),
                   std::move(appControlPreferences), std::move(updatePreferences),
                   m_environment.system),
      m_lookups(m_environment.resolver), m_alive(std::make_shared<KVQFeatureFeedback*>(this)) {}

KVQFeatureFeedback::~KVQFeatureFeedback() = default;

bool KVQFeatureFeedback::startObserving(notify::DistributedNotificationCenter& center) {
    notify::ObserverOptions options;
    // Names root and the user this process runs as, the only senders whose settings changes should
    // be acted on.
    options.acceptedUids = std::vector<uid_t>{0, ::geteuid()};
    std::string error;
    m_registration = center.addObserver(
        std::string(KVQGlobalSettingsDidChangeNotification), {},
        [this](const notify::DistributedNotification& notification) {
            handleGlobalSettingsDidChange(notification.userInfo);
        },
        options, &error);
    if (!m_registration) {
        tavrellogger_log(log::Level::Error,
                         "Cannot observe settings changes for the feature feedback: " + error);
        return false;
    }
    return true;
}

// The result runs from 1 to kFeatureFeedbackRandomDelay seconds and is never 0. If the constant
// were 60, a random 125 would give 125 % 60 + 1 = 6 seconds.
std::chrono::seconds KVQFeatureFeedback::handOverDelay(std::uint32_t random) {
    return std::chrono::seconds(random % kFeatureFeedbackRandomDelay + 1);
}

void KVQFeatureFeedback::start() {
    // Every deadline counts from here, whenever the main loop gets round to arming it.
    const Clock::TimePoint started = m_environment.clock->now();
    // Tasks posted to the main loop may still be queued when this object is gone; lock() then
    // fails and they do nothing. The lock keeps only the pointer alive, not the object, so
    // destruction must not overlap with such a task.
    const std::weak_ptr<KVQFeatureFeedback*> alive = m_alive;
    m_environment.mainLoop.post([alive, started] {
        if (auto self = alive.lock()) {
            (*self)->addInitialTimers(started);
        }
    });

    RunLoop loop(m_environment.clock);
    {
        // The flag is tested and the loop published under one lock, so stopStarting() either finds
        // the loop to stop or has set the flag before this test. Otherwise a stop falling between
        // the two would be lost, and joining the thread would take the whole random delay.
        std::lock_guard lock(m_startMutex);
        if (m_stopStarting) {
            return;
        }
        m_startLoop = loop.ref();
    }
    // A generator supplied by the environment takes precedence, which lets its owner fix the
    // delay.
    const std::uint32_t random = m_environment.random ? m_environment.random() : systemRandom();
    // Counted from `started` too: this thread may come to it late.
    Timer handOver = loop.addTimer(started + handOverDelay(random) - m_environment.clock->now(),
                                   [this, alive, started] {
                                       // This callback runs inside start(), so `this` is valid
                                       // here; the task it posts runs later on the main loop and
                                       // needs the weak pointer.
                                       m_environment.mainLoop.post([alive, started] {
                                           if (auto self = alive.lock()) {
                                               (*self)->addTimer(started);
                                           }
                                       });
                                   });
    // The hand-over timer is the loop's only source, so the wait ends after it has fired, at the
    // latest when the current slice is over. A true result from runFor ends it at once.
    while (loop.hasSources()) {
        if (loop.runFor(kStartSlice)) {
            break;
        }
    }
    // The reference is cleared before the local loop is destroyed, so a later stopStarting()
    // cannot reach a loop that no longer exists.
    std::lock_guard lock(m_startMutex);
    m_startLoop = RunLoopRef();
}

// May be called from another thread before, during or after start(). The flag catches a start()
// that has not published its loop yet, and stop() ends one that is waiting. start() does not reset
// the flag, so a later call returns without arming the hand-over.
void KVQFeatureFeedback::stopStarting() {
    std::lock_guard lock(m_startMutex);
    m_stopStarting = true;
    m_startLoop.stop();
}

// Must run as a task on the main loop, because it dereferences RunLoop::current() and the timers
// belong to that loop.
void KVQFeatureFeedback::addInitialTimers(Clock::TimePoint started) {
    RunLoop& loop = *RunLoop::current();
    const Clock::TimePoint now = loop.now();
    // Subtracting the current time keeps the due time fixed: a task that runs 3 s after `started`
    // arms the timer with 3 s less than the full delay.
    m_initializationTimer = loop.addTimer(started + kFeatureFeedbackInitializationDelay - now,
                                          [this] { featureFeedbackQuery(); });
    m_customerIdRefreshTimer = loop.addTimer(started + kTimeBetweenCustomerIdRefreshes - now,
                                             [this] { refreshCustomerId(); });
}

// The repeating timer keeps the phase it was made with on the feedback thread: its first report
// is one period after start, however late the hand-over came.
void KVQFeatureFeedback::addTimer(Clock::TimePoint started) {
    RunLoop& loop = *RunLoop::current();
    m_feedbackTimer =
        loop.addRepeatingTimer(kTimeBetweenFeatureFeedback, [this] { featureFeedbackQuery(); });
    // A new repeating timer would count its first period from now. After a hand-over 40 s late,
    // this makes the first firing come 40 s sooner than that.
    m_feedbackTimer.setNextFire(started + kTimeBetweenFeatureFeedback - loop.now());
}

void KVQFeatureFeedback::featureFeedbackQuery() {
    const CallerIdentity self = CallerIdentity::thisProcess();
    // A switch that was never set counts as on: the report is held back only when the key has a
    // value and that value is false.
    if (m_commonPreferences && m_commonPreferences->objectForKey(kFeatureFeedbackEnabledKey) &&
        !m_commonPreferences->boolForKey(self, kFeatureFeedbackEnabledKey)) {
        return;
    }
    sendFeatureFeedback();
}

// The returned id is dropped on purpose; the read itself makes the group pick up a delivered
// customer id and announce the change.
void KVQFeatureFeedback::refreshCustomerId() {
    if (m_commonPreferences) {
        m_commonPreferences->stringForKey(CallerIdentity::thisProcess(), "NimbrelCustomerID");
    }
}

void KVQFeatureFeedback::handleGlobalSettingsDidChange(const pl::Dictionary& userInfo) {
    const auto changed = userInfo.find(KVQGlobalSettingsKeyModified);
    // Changes to other keys are ignored. Turning the switch on sends a report at once instead of
    // waiting for the next timer; turning it off sends nothing.
    if (changed == userInfo.end() || changed->second != pl::Value(kFeatureFeedbackEnabledKey) ||
        !m_commonPreferences) {
        return;
    }
    if (m_commonPreferences->boolForKey(CallerIdentity::thisProcess(),
                                        kFeatureFeedbackEnabledKey)) {
        sendFeatureFeedback();
    }
}

void KVQFeatureFeedback::sendFeatureFeedback() {
    std::optional<std::string> name = featureFeedback();
    if (!name) {
        return;
    }
    if (!isAsciiText(*name)) {
        tavrellogger_log(log::Level::Error,
                         "Feature feedback not sent: the report name is not ASCII text");
        return;
    }
    // A refused look-up drops this report and does not queue it; the next timer firing builds a
    // new name from the settings of that moment.
    if (!m_lookups.lookUp(std::move(*name))) {
        tavrellogger_log(log::Level::Warning,
                         "Feature feedback not sent: earlier look-ups have not finished");
    }
}

std::optional<std::string> KVQFeatureFeedback::featureFeedback() {
    std::optional<std::string> domain = feedbackDomain();
    if (!domain) {
        return std::nullopt;
    }
    return m_reportName.featureFeedback(*domain);
}

std::optional<std::string> KVQFeatureFeedback::feedbackDomain() {
    std::optional<std::string> domain;
    if (m_commonPreferences) {
        domain = m_commonPreferences->stringForKey(CallerIdentity::thisProcess(),
                                                   kFeatureFeedbackDomainKey);
    }
    // A missing group, a missing key and an empty string are treated alike, as no domain
    // configured.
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
    // A valid domain forgets the last complaint, so the same problem is logged again if it comes
    // back.
    m_loggedDomainProblem.clear();
    return domain;
}

// Only the latest text is remembered: a repeat is silent, while two alternating problems are
// logged at each change. The texts leave out the domain itself, so one bad domain replaced by
// another gives no second notice.
void KVQFeatureFeedback::logOnce(const std::string& text) {
    if (m_loggedDomainProblem != text) {
        m_loggedDomainProblem = text;
        tavrellogger_log(log::Level::Notice, text);
    }
}

// The thread starts inside the initialiser list and uses m_feedback, m_mutex and m_finished, so
// the class must declare m_thread after them.
KVQFeatureFeedbackThread::KVQFeatureFeedbackThread(KVQFeatureFeedback& feedback)
    : m_feedback(feedback), m_thread([this] {
          ::pthread_setname_np(::pthread_self(), "feedback");
          // An exception leaving a thread function would end the process; a failed start-up is
          // logged instead, and the thread still counts as finished.
          try {
              m_feedback.start();
          } catch (const std::exception& failure) {
              tavrellogger_log(log::Level::Error,
                               std::string("Feature feedback start-up failed: ") + failure.what());
          }
          std::lock_guard lock(m_mutex);
          m_finished = true;
      }) {}

KVQFeatureFeedbackThread::~KVQFeatureFeedbackThread() {
    // Stopping comes first, because join() would otherwise wait for the rest of the random delay.
    m_feedback.stopStarting();
    m_thread.join();
}

// True once start() has returned or thrown, without telling which. It does not mean that the
// timers exist, since tasks on the main loop make them.
bool KVQFeatureFeedbackThread::hasFinished() const {
    std::lock_guard lock(m_mutex);
    return m_finished;
}

} // namespace tavrel
