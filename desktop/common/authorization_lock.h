// Asking for a right off the GUI thread, and the lock of the desktop programs' settings views.
//
// AuthorizationAsker runs each check on its own worker thread, in order, and hands the answer to
// the asking thread's run loop: an interactive check (polkit's password dialog) may take
// minutes, and the GUI thread never waits for it.
//
// AuthorizationLock is the model behind the lock button of a view that edits protected
// settings. It holds one right for the program's own process:
// - at start it asks without interaction and reports the first status once (didAuthorize or
//   didDeauthorize);
// - every kRecheckInterval it asks again without interaction; a lost right relocks;
// - a click on a locked lock asks with interaction (unlocking on success), on an unlocked lock
//   locks;
// - didAuthorize and didDeauthorize are called only when the state changes;
// - wasRefused is called when a click's ask was refused (the user does not hold the right, as a
//   non-administrator under the built-in rules), not when the user dismissed a dialog.
//
// Threads: both live on the thread of the run loop they are given (the GUI thread); answers still
// on their way when they are destroyed are dropped. Destroying an asker never waits for a check
// under way (a dialog may be open): its worker finishes that check on its own and ends.
#pragma once

#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"
#include "platform/security/authorization.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tavrel::app {

class AuthorizationAsker {
  public:
    using Answer = std::function<void(security::AuthorizationStatus)>;

    AuthorizationAsker(RunLoop& loop, std::shared_ptr<security::AuthorizationBackend> backend);
    ~AuthorizationAsker();
    AuthorizationAsker(const AuthorizationAsker&) = delete;
    AuthorizationAsker& operator=(const AuthorizationAsker&) = delete;

    // Returns at once; `answer` runs later on the loop's thread.
    void ask(std::string right, security::AuthorizationCaller caller,
             security::Interaction interaction, Answer answer);

  private:
    struct Request {
        std::string right;
        security::AuthorizationCaller caller;
        security::Interaction interaction;
        Answer answer;
    };
    // What the worker shares with the asker; it outlives the asker while a check runs.
    struct Shared {
        RunLoopRef loop;
        std::shared_ptr<security::AuthorizationBackend> backend;
        std::mutex mutex; // guards requests, stopping and alive
        std::condition_variable wake;
        std::deque<Request> requests;
        bool stopping = false;
        // Cleared when the asker goes; checked on the loop's thread before an answer is given.
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    };
    static void work(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    ThreadAffinity affinity_;
};

class AuthorizationLock {
  public:
    static constexpr std::chrono::seconds kRecheckInterval{60};

    struct Delegate {
        std::function<void()> didAuthorize;
        std::function<void()> didDeauthorize;
        std::function<void()> wasRefused = {};
    };

    AuthorizationLock(RunLoop& loop, std::shared_ptr<security::AuthorizationBackend> backend,
                      std::string right, Delegate delegate);

    // Asks for the first status and starts the re-checks.
    void start();
    bool isAuthorized() const { return authorized_; }
    // The first status has been reported.
    bool hasReported() const { return reported_; }
    // The button: unlocks (asking the user) when locked, locks when unlocked.
    void click();

  private:
    void recheck();
    void setAuthorized(bool authorized);

    RunLoop& loop_;
    AuthorizationAsker asker_;
    std::string right_;
    Delegate delegate_;
    security::AuthorizationCaller self_;
    bool authorized_ = false;
    bool reported_ = false; // the first status has been reported
    bool asking_ = false;   // an interactive ask is on its way: clicks wait for it
    Timer recheckTimer_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app
