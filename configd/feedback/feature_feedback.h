// KVQFeatureFeedback: the configuration daemon's feature-usage reports. A few times a day it
// builds the report name (feedback_report_name.h) and looks it up; the query, as the feedback
// service's name servers see it, is the report, and the answer is dropped.
//
// When: 60 s after start, 21600 s after start and every 21600 s from then on, and at once when
// "FeatureFeedbackEnabled" is written YES. A stored NO switches the timed reports off; a missing
// key counts as on. The customer ID is brought up to date once, 3600 s after start.
//
// Where to: the domain that ends every name is the common group's "FeatureFeedbackDomain"
// (kFeatureFeedbackDomainKey), which has no default. Without a usable domain nothing is sent,
// and that is logged once.
//
// Not for: the pieces of the name (feedback_report_name.h), nor the look-up itself
// (name_resolver.h).
//
// Threads
// - The object lives on the main thread: it is made and destroyed there, and its timers, the
//   change notification and every report run on the main run loop (mainLoop of the
//   environment), like the settings services.
// - start() is the body of the feedback thread (KVQFeatureFeedbackThread): it only arms the
//   main loop's timers by posting to it, hands the repeating timer over after a random 1 to
//   600 s, and returns. stopStarting() may be called from any thread.
// - The look-up runs on its own thread, so a slow name server never holds up the settings
//   services.
#pragma once

#include "configd/core/global_settings.h"
#include "configd/feedback/feedback_report_name.h"
#include "configd/feedback/name_resolver.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tavrel {

inline constexpr std::chrono::seconds kFeatureFeedbackInitializationDelay{60};
inline constexpr std::chrono::seconds kTimeBetweenFeatureFeedback{21600};
inline constexpr std::chrono::seconds kTimeBetweenCustomerIdRefreshes{3600};
inline constexpr std::uint32_t kFeatureFeedbackRandomDelay = 600;

struct KVQFeatureFeedbackEnvironment {
    // The loop of the main thread, which runs the reports.
    RunLoopRef mainLoop;
    // The clock of the main loop; the feedback thread's loop follows it too.
    std::shared_ptr<Clock> clock = systemClock();
    // Random 32-bit numbers for the hand-over delay; empty: the system's random source.
    std::function<std::uint32_t()> random = {};
    // Looks the report names up (on the look-up thread).
    std::shared_ptr<NameResolver> resolver = std::make_shared<SystemNameResolver>();
    KVQFeedbackSystemQueries system = {};
};

class KVQFeatureFeedback {
  public:
    static constexpr std::string_view kFeatureFeedbackEnabledKey = "FeatureFeedbackEnabled";
    static constexpr std::string_view kFeatureFeedbackDomainKey = "FeatureFeedbackDomain";

    KVQFeatureFeedback(std::shared_ptr<KVQGlobalSettings> commonPreferences,
                       std::shared_ptr<KVQGlobalSettings> deviceControlPreferences,
                       std::shared_ptr<KVQGlobalSettings> appControlPreferences,
                       std::shared_ptr<KVQGlobalSettings> updatePreferences,
                       KVQFeatureFeedbackEnvironment environment);
    ~KVQFeatureFeedback();
    KVQFeatureFeedback(const KVQFeatureFeedback&) = delete;
    KVQFeatureFeedback& operator=(const KVQFeatureFeedback&) = delete;

    // Observes KVQGlobalSettingsDidChangeNotification on the centre (from root and this
    // process's user only). False (logged) when the centre cannot observe. Main thread.
    bool startObserving(notify::DistributedNotificationCenter& center);

    // The feedback thread's body; call it once, on a thread without a run loop. Returns once
    // the repeating timer is handed over, or at stopStarting().
    void start();
    // Ends start() early (the repeating timer is then never made). Any thread.
    void stopStarting();
    // (random % 600) + 1 seconds.
    static std::chrono::seconds handOverDelay(std::uint32_t random);

    // Timer callback: sends a report unless a stored "FeatureFeedbackEnabled" says NO.
    void featureFeedbackQuery();
    // Timer callback: reads "NimbrelCustomerID", which brings the stored customer ID up to date.
    void refreshCustomerId();
    // Sends a report at once when "FeatureFeedbackEnabled" was changed and now reads YES.
    void handleGlobalSettingsDidChange(const pl::Dictionary& userInfo);
    // Builds the name and hands it to the look-up thread; returns at once.
    void sendFeatureFeedback();
    // The report name, or nullopt (logged once) when no usable feedback domain is configured.
    std::optional<std::string> featureFeedback();

    KVQFeedbackReportName& reportName() { return reportName_; }
    // The three timers, unarmed until the feedback thread has armed them. Main thread.
    const Timer& initializationTimer() const {
        mainThread_.check();
        return initializationTimer_;
    }
    const Timer& customerIdRefreshTimer() const {
        mainThread_.check();
        return customerIdRefreshTimer_;
    }
    const Timer& feedbackTimer() const {
        mainThread_.check();
        return feedbackTimer_;
    }

  private:
    // The posted tasks that arm the main loop's timers reach the object through this, and do
    // nothing once it is gone.
    using Alive = std::shared_ptr<KVQFeatureFeedback*>;

    void addInitialTimers(Clock::TimePoint started);
    void addTimer(Clock::TimePoint started);
    std::optional<std::string> feedbackDomain();
    void logOnce(const std::string& text);

    std::shared_ptr<KVQGlobalSettings> commonPreferences_;
    const KVQFeatureFeedbackEnvironment environment_;
    KVQFeedbackReportName reportName_;

    // Main thread only: the thread that made the object; what follows is checked against it.
    ThreadAffinity mainThread_;
    Timer initializationTimer_;
    Timer customerIdRefreshTimer_;
    Timer feedbackTimer_;
    notify::DistributedNotificationCenter::Registration registration_;
    // What was last logged about the domain; each problem is logged once until it changes.
    std::string loggedDomainProblem_;

    std::mutex startMutex_; // guards startLoop_ and stopStarting_
    RunLoopRef startLoop_;
    bool stopStarting_ = false;

    NameLookupThread lookups_;
    Alive alive_;
};

// Runs KVQFeatureFeedback::start() on a thread of its own, as the daemon does at start-up;
// destroying it stops the start-up if it is still waiting and joins the thread. Make and destroy
// it on the main thread, before the feedback object goes.
class KVQFeatureFeedbackThread {
  public:
    explicit KVQFeatureFeedbackThread(KVQFeatureFeedback& feedback);
    ~KVQFeatureFeedbackThread();
    KVQFeatureFeedbackThread(const KVQFeatureFeedbackThread&) = delete;
    KVQFeatureFeedbackThread& operator=(const KVQFeatureFeedbackThread&) = delete;

    // True once start() has returned. Any thread.
    bool hasFinished() const;

  private:
    KVQFeatureFeedback& feedback_;
    mutable std::mutex mutex_; // guards finished_
    bool finished_ = false;
    std::thread thread_;
};

} // namespace tavrel
