// The agent's two status threads: one long-polls the on-access daemon ("/var/run/com.tavrel.kvq.
// vg.ipc", command 5) and one the update daemon ("/var/run/com.tavrel.dzr.ipc", kGWGetStatus);
// each hands every change to the GUI thread through the StatusHandOff.
//
// A service that goes away unannounced is reported not running at once (on-access status 2, an
// update record of state kGWStateUnknown). One that announced its stop (on-access reply 2,
// update state 13), and either service missing at the agent's start, is reported only after
// `failureLimit` failed connection attempts (one a second: 300 is five minutes), and only when
// its bundle is installed under the root prefix.
//
// Both threads end within a few milliseconds of stop() or destruction, whatever they wait on.
//
// Not for: what the statuses look like (menu_icon.h).
// Threads: the object on the GUI thread; its two std::jthreads inside.
#pragma once

#include "platform/runloop/thread_affinity.h"
#include "uiserver/status_handoff.h"

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace tavrel::uiserver {

struct StatusThreadOptions {
    // Suite paths, resolved under the root prefix at start.
    std::string onAccessSocket;
    std::string updateSocket;
    std::string onAccessBundle;
    std::string updateBundle;
    // Attempts after which a missing service counts as not running.
    int failureLimit = 300;
    // The pause between connection attempts (1 s); answers false when a stop was asked.
    std::function<bool(std::stop_token)> pause;

    static StatusThreadOptions standard();
};

class StatusThreads {
  public:
    StatusThreads(StatusHandOff& handOff, StatusThreadOptions options);
    ~StatusThreads(); // stop() and join
    StatusThreads(const StatusThreads&) = delete;
    StatusThreads& operator=(const StatusThreads&) = delete;

    // Asks both threads to end and waits for them.
    void stop();

  private:
    void vgCommsThread(std::stop_token stop);
    void gwStatusThread(std::stop_token stop);

    StatusHandOff& handOff_;
    StatusThreadOptions options_;
    std::jthread vgThread_;
    std::jthread gwThread_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::uiserver
