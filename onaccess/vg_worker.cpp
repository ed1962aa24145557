#include "onaccess/vg_worker.h"

#include "kext/onaccess/kvq_wire.h"
#include "onaccess/orvex/vg_orvex.h"
#include "onaccess/vg_exit.h"
#include "onaccess/vg_log.h"
#include "onaccess/vg_notify.h"
#include "onaccess/vg_worker_check.h"
#include "onaccess/vg_worker_context.h"
#include "onaccess/vg_worker_lock.h"
#include "platform/kernel/client/kernel_client.h"
#include "platform/log/client.h"
#include "platform/posix/unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavrel::onaccess {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBundleIdentifier = "com.tavrel.kext.kvq";
// A worker idle this long retires while the pool is above its minimum.
constexpr auto kIdleLimit = 300s;
constexpr auto kLoadRetryPause = 60s;
constexpr std::uint64_t kLoadMessageEvery = 60;
constexpr auto kReconnectPause = 1s;

// For the debug lines, whose arguments are computed even when they are off: a system call
// per line would cost every check several.
unsigned threadId() {
    static thread_local const auto id = static_cast<unsigned>(::gettid());
    return id;
}

// The pool's state. Everything but the hooks and the reload fields is guarded by `workerlck`.
struct Pool {
    pthread_mutex_t workerlck = PTHREAD_MUTEX_INITIALIZER;
    int minimum = 0;
    int maximum = 0;
    std::vector<std::unique_ptr<vg_worker_context>> contexts;
    std::vector<std::thread> threads;
    int live = 0;
    int active = 0;
    int connected = 0;
    bool finishing = false;
    bool enabled = false;
    // Engine scans of the workers that retired since the last disable.
    std::uint32_t retiredScanned = 0;
    std::uint64_t loadAttempts = 0; // failed loads at start, never reset
    // Waits that timed out and whose retirement check is done (tests wait on it, not on time).
    std::atomic<std::uint64_t> checkedTimeouts{0};
    // A shortage (of descriptors, memory or threads) was logged and no worker has connected
    // since: one line per shortage, however many checks meet it.
    std::atomic<bool> shortageLogged{false};

    // The extension's reload after its host went away: one worker at a time, and only once per
    // loss (`generation` counts the loads a connection may belong to).
    pthread_mutex_t reloadlck = PTHREAD_MUTEX_INITIALIZER;
    std::uint64_t generation = 0;
    std::uint64_t reloads = 0;
    // A reload not yet announced: it is, once a worker is connected to the new host.
    bool cameBackPending = false;

    vg_worker_hooks hooks;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

void fillDefaults(vg_worker_hooks& hooks) {
    if (!hooks.minimumWorkers) {
        hooks.minimumWorkers = vg_prefs_worker_threads;
    }
    if (!hooks.maximumWorkers) {
        hooks.maximumWorkers = vg_prefs_max_worker_threads;
    }
    if (!hooks.settings) {
        hooks.settings = vg_worker_settings_from_prefs;
    }
    if (!hooks.applicationLists) {
        hooks.applicationLists = [] {
            return vg_worker_application_lists{vg_prefs_apps_allowed(), vg_prefs_apps_blocked(),
                                               vg_prefs_groups_blocked()};
        };
    }
    if (!hooks.sendCommand) {
        hooks.sendCommand = [](std::uint32_t command) {
            kvq::kext_control_command_record record{};
            record.command = command;
            return kernel::client::writeSysctl(kvq::KVQ_SYSCTL_NAME,
                                               std::as_bytes(std::span(&record, 1)));
        };
    }
    if (!hooks.loadExtension) {
        hooks.loadExtension = [] { return kernel::client::loadExtension(kBundleIdentifier); };
    }
    if (!hooks.sleep) {
        hooks.sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
    }
    if (!hooks.now) {
        hooks.now = [] { return std::chrono::steady_clock::now(); };
    }
    if (!hooks.extensionCameBack) {
        hooks.extensionCameBack = [] {};
    }
    if (!hooks.notifyVirus) {
        hooks.notifyVirus = vg_notify_virus;
    }
    if (!hooks.notifyError) {
        hooks.notifyError = vg_notify_error;
    }
    if (!hooks.systemLog) {
        hooks.systemLog = [](std::string_view line) {
            log::log(nullptr, log::Level::Notice, line);
        };
    }
}

[[noreturn]] void stop(const char* debugFormat, int error, std::string_view exitText) {
    vg_log_debug(debugFormat, std::strerror(error));
    vg_exit(error, exitText);
}

// Failures a worker meets while the system is short of descriptors, memory or threads: they
// pass, so the pool goes on without what it could not make.
bool isShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
           error == EAGAIN;
}

void logShortage(const char* what, int error) {
    if (!pool().shortageLogged.exchange(true)) {
        vg_log_log(log::Level::Error,
                   "vg_worker_thread: %s failed: %s; going on with the workers there are", what,
                   std::strerror(error));
    }
}

void shortageOver() {
    pool().shortageLogged = false;
}

// Why a worker could not be started: the call that failed and its error number.
struct StartFailure {
    int error = 0;
    const char* debugFormat = "";
    const char* exitText = "";
};

void copySettings(vg_worker_context& worker, const vg_worker_settings& settings) {
    worker.disinfect = settings.disinfect;
    worker.fullScan = settings.fullScan;
    worker.scanNonMac = settings.scanNonMac;
    worker.scanArchives = settings.scanArchives;
    worker.scanExtendedAttributes = settings.scanExtendedAttributes;
    worker.nimbrel = settings.nimbrel;
    worker.appControl = settings.appControl;
    worker.detectButDontBlock = settings.detectButDontBlock;
}

// Joins the retired threads whose handles lie at and beyond the live count, while scanning is
// enabled. Pool mutex held.
void join_dead_threads() {
    Pool& p = pool();
    if (!p.enabled) {
        return;
    }
    for (int slot = p.live; slot < p.maximum && p.threads[slot].joinable(); ++slot) {
        try {
            p.threads[slot].join();
        } catch (const std::system_error& error) {
            vg_log_debug("join_dead_threads: pthread_join failed: %s", error.what());
            p.threads[slot].detach();
        }
    }
}

// The load at start, also used after the extension's host went away: probe, then load every
// minute until it works. `pause` answers false when the wait was cut by a stop.
bool loadExtensionAsAtStart(const std::function<bool(std::chrono::seconds)>& pause) {
    Pool& p = pool();
    if (p.hooks.sendCommand(kvq::KVQ_CMD_PROBE) == 0) {
        vg_log_log(log::Level::Info, "vg_worker_start: kext already loaded");
        return true;
    }
    vg_log_log(log::Level::Info, "vg_worker_start: kext not found, attempting to load");
    while (p.hooks.loadExtension() != 0) {
        if (p.loadAttempts % kLoadMessageEvery == 0) {
            vg_log_log(log::Level::Info, "vg_worker_start: unable to load on access kext");
        }
        ++p.loadAttempts;
        if (!pause(kLoadRetryPause)) {
            return false;
        }
    }
    return true;
}

// Waits up to `pause` for the worker's pipe; false when it became readable (the pool stops).
bool pauseUnlessStopped(const vg_worker_context* worker, std::chrono::milliseconds pause) {
    pollfd wake{worker->pipeRead, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&wake, 1, static_cast<int>(pause.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready == 0;
    }
}

// Loads the extension again unless another worker already did since `seenGeneration`. False
// when the pool stops meanwhile.
bool reloadExtension(vg_worker_context* worker, std::uint64_t seenGeneration) {
    Pool& p = pool();
    vg_locked reloading("vg_worker_thread", &p.reloadlck);
    if (p.generation != seenGeneration) {
        return true;
    }
    vg_log_log(log::Level::Info, "vg_worker_thread: kext connection lost, loading it again");
    const bool loaded = loadExtensionAsAtStart(
        [worker](std::chrono::seconds pause) { return pauseUnlessStopped(worker, pause); });
    if (!loaded) {
        return false;
    }
    // The exclusion lived in the host that went away.
    vg_scan_send_disable();
    ++p.generation;
    ++p.reloads;
    p.cameBackPending = true;
    return true;
}

void setConnected(vg_worker_context* worker, bool connected) {
    Pool& p = pool();
    vg_locked locked("vg_worker_thread", &p.workerlck);
    if (worker->connected != connected) {
        worker->connected = connected;
        p.connected += connected ? 1 : -1;
    }
    if (connected) {
        shortageOver();
    }
}

// Whether the pool would keep its minimum without one more worker.
bool aboveMinimum() {
    Pool& p = pool();
    vg_locked locked("vg_worker_thread", &p.workerlck);
    return !p.finishing && p.live > p.minimum;
}

// A connection to the extension, loading it again when it is gone; none when the pool stops
// first, or when it is short of descriptors or memory (`*shortage` is then the error) and can do
// without this worker: a worker of the minimum tries again every second instead.
UniqueFd connectWorker(vg_worker_context* worker, std::uint64_t& generation, int* shortage) {
    Pool& p = pool();
    for (;;) {
        {
            vg_locked reloading("vg_worker_thread", &p.reloadlck);
            generation = p.generation;
        }
        if (!pauseUnlessStopped(worker, 0ms)) {
            return {};
        }
        UniqueFd connection;
        const int error = kernel::client::connectControl(kvq::KVQ_CONTROL_NAME, connection);
        if (error == 0) {
            setConnected(worker, true);
            bool cameBack = false;
            {
                vg_locked reloading("vg_worker_thread", &p.reloadlck);
                cameBack = std::exchange(p.cameBackPending, false);
            }
            // Announced once a worker is connected: the extension refuses to be activated while
            // no daemon is, and a busy machine let the announcement's activation come first.
            if (cameBack) {
                p.hooks.extensionCameBack();
            }
            return connection;
        }
        vg_log_debug("vg_worker_thread: connect failed: %s", std::strerror(error));
        if (isShortage(error)) {
            if (aboveMinimum()) {
                *shortage = error;
                return {};
            }
            logShortage("socket", error);
        } else if (error == ENOENT || error == ECONNREFUSED) {
            if (!reloadExtension(worker, generation)) {
                return {};
            }
            continue;
        }
        if (!pauseUnlessStopped(worker, kReconnectPause)) {
            return {};
        }
    }
}

// Takes the worker out of the live slots: the last live worker's context moves into its slot,
// and its thread handle goes beyond the live count until join_dead_threads joins it. Pool
// mutex held, pool not finishing.
void removeFromPoolLocked(vg_worker_context* worker, bool idle,
                          std::unique_ptr<vg_worker_context>& owned) {
    Pool& p = pool();
    join_dead_threads();
    int slot = 0;
    while (slot < p.live && p.contexts[slot].get() != worker) {
        ++slot;
    }
    vg_log_debug("vg_worker_thread: Stopping %sthread %d (tid: %u)", idle ? "idle " : "", slot,
                 threadId());
    {
        // Its scans still count until the next disable.
        vg_locked state("vg_worker_thread", &worker->stateMutex);
        p.retiredScanned += worker->scanned;
        worker->scanned = 0;
    }
    --p.live;
    owned = std::move(p.contexts[slot]);
    if (slot != p.live) {
        p.contexts[slot] = std::move(p.contexts[p.live]);
        p.contexts[slot]->slot = slot;
    }
    std::swap(p.threads[slot], p.threads[p.live]);
    if (worker->connected) {
        worker->connected = false;
        --p.connected;
    }
    vg_log_debug("vg_worker_thread: worker threads: %d (tid: %u)", p.live, threadId());
}

// After a wait that timed out: whether this worker retires. A retiring worker leaves the live
// slots in the same hold of the pool mutex, so that two idle workers cannot both see the pool
// above its minimum and both retire below it.
bool retirementCheck(vg_worker_context* worker, std::unique_ptr<vg_worker_context>& owned) {
    Pool& p = pool();
    vg_locked locked("vg_worker_thread", &p.workerlck);
    if (p.finishing) {
        return false;
    }
    join_dead_threads();
    if (p.live <= p.minimum) {
        return false;
    }
    bool idle = false;
    {
        vg_locked state("vg_worker_thread", &worker->stateMutex);
        idle = p.hooks.now() - worker->lastActivity > kIdleLimit;
    }
    if (idle) {
        removeFromPoolLocked(worker, true, owned);
    }
    return idle;
}

void exitWorker(vg_worker_context* worker, std::unique_ptr<vg_worker_context> owned) {
    Pool& p = pool();
    if (!owned) {
        vg_locked locked("vg_worker_thread", &p.workerlck);
        if (!p.finishing) {
            removeFromPoolLocked(worker, false, owned);
        }
    }
    // A reload of the virus data may be using this worker's engine: it holds the check mutex.
    VGLOCK("vg_worker_thread", &worker->checkMutex);
    VGUNLOCK("vg_worker_thread", &worker->checkMutex);
    // A worker still in the live slots is being stopped: vg_worker_stop may yet write its wake-up
    // byte, so it closes the pipe after the join (closed here, the number could be reused by then
    // and the byte land in another file).
    if (owned) {
        ::close(worker->pipeRead);
        ::close(worker->pipeWrite);
        worker->pipeRead = worker->pipeWrite = -1;
    }
    vg_orvex_destroy(worker);
    if (owned) {
        pthread_mutex_destroy(&worker->stateMutex);
        pthread_mutex_destroy(&worker->checkMutex);
    }
}

void vg_worker_thread(vg_worker_context* worker) {
    Pool& p = pool();
    bool disinfect = false;
    {
        vg_locked state("vg_worker_thread", &worker->stateMutex);
        disinfect = worker->disinfect;
    }
    std::uint64_t generation = 0;
    int shortage = 0;
    UniqueFd connection = connectWorker(worker, generation, &shortage);
    vg_log_debug("vg_worker_thread: entering select() loop (tid: %u)", threadId());
    bool retire = false;
    std::unique_ptr<vg_worker_context> retired; // owned once it left the live slots
    bool woken = !connection;
    while (!woken && !retire) {
        vg_log_debug("vg_worker_thread: available for work on fd:%d (tid: %u)", connection.get(),
                     threadId());
        pollfd ready[2] = {{connection.get(), POLLIN, 0}, {worker->pipeRead, POLLIN, 0}};
        const int count = ::poll(ready, 2, static_cast<int>(p.hooks.waitTimeout.count()));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            vg_log_debug("vg_worker_thread: select failed: %s (tid: %u)", std::strerror(error),
                         threadId());
            logShortage("select", error);
            woken = !pauseUnlessStopped(worker, kReconnectPause);
            continue;
        }
        if (count == 0) {
            vg_log_debug("vg_worker_thread: timeout on: %d (tid: %u)", connection.get(),
                         threadId());
            retire = retirementCheck(worker, retired);
            p.checkedTimeouts.fetch_add(1);
        }
        if (ready[0].revents != 0) {
            const vg_check_outcome outcome = vg_worker_check(worker, connection.get(), disinfect);
            vg_log_debug("vg_worker_thread: finished work on fd %d (tid: %u)", connection.get(),
                         threadId());
            {
                vg_locked state("vg_worker_thread", &worker->stateMutex);
                worker->lastActivity = p.hooks.now();
            }
            if (outcome == vg_check_outcome::ConnectionEnded) {
                connection.reset();
                setConnected(worker, false);
                connection = connectWorker(worker, generation, &shortage);
                woken = !connection;
            }
        }
        {
            vg_locked state("vg_worker_thread", &worker->stateMutex);
            if (worker->settingsChanged) {
                disinfect = worker->disinfect;
                vg_log_debug("vg_worker_thread: updating orvex (tid: %u)", threadId());
                vg_orvex_update(worker);
                vg_log_debug("vg_worker_thread: vg_orvex_update complete (tid: %u)", threadId());
                worker->settingsChanged = false;
            }
        }
        woken = woken || ready[1].revents != 0;
    }
    if (connection) {
        ::shutdown(connection.get(), SHUT_RDWR);
        connection.reset();
    }
    exitWorker(worker, std::move(retired));
    // Said once this worker's descriptors are back, so that the line can be sent.
    if (shortage != 0) {
        logShortage("socket", shortage);
    }
}

// Creates the pipe, context, engine instance and thread of one slot; nothing is left of them
// when it fails. Pool mutex held.
std::optional<StartFailure> vg_worker_start_one(int slot) {
    Pool& p = pool();
    // The pipe first: out of descriptors, nothing else has been made yet.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return StartFailure{errno, "vg_worker_start_one: pipe: %s", "vg_worker_start_one pipe"};
    }
    auto worker = std::make_unique<vg_worker_context>();
    worker->slot = slot;
    worker->pipeRead = pipeEnds[0];
    worker->pipeWrite = pipeEnds[1];
    const auto closePipe = [&worker] {
        ::close(worker->pipeRead);
        ::close(worker->pipeWrite);
    };
    if (const int error = pthread_mutex_init(&worker->stateMutex, nullptr); error != 0) {
        closePipe();
        return StartFailure{error, "vg_worker_start_one: pthread_mutex_init: %s",
                            "vg_worker_start_one pthread_mutex_init"};
    }
    if (const int error = pthread_mutex_init(&worker->checkMutex, nullptr); error != 0) {
        pthread_mutex_destroy(&worker->stateMutex);
        closePipe();
        return StartFailure{error, "vg_worker_start_one: pthread_mutex_init: %s",
                            "vg_worker_start_one pthread_mutex_init"};
    }
    copySettings(*worker, p.hooks.settings());
    worker->lastActivity = p.hooks.now();
    vg_orvex_init(slot, worker.get());
    // A retired thread not joined yet (scanning was disabled) still holds this slot's handle.
    if (p.threads[slot].joinable()) {
        p.threads[slot].join();
    }
    vg_worker_context* started = worker.get();
    p.contexts[slot] = std::move(worker);
    try {
        p.threads[slot] = std::thread(vg_worker_thread, started);
    } catch (const std::system_error& error) {
        std::unique_ptr<vg_worker_context> unstarted = std::move(p.contexts[slot]);
        vg_orvex_destroy(unstarted.get());
        pthread_mutex_destroy(&unstarted->stateMutex);
        pthread_mutex_destroy(&unstarted->checkMutex);
        ::close(unstarted->pipeRead);
        ::close(unstarted->pipeWrite);
        return StartFailure{error.code().value(), "vg_worker_start_one: pthread_create: %s",
                            "vg_worker_start_one pthread_create"};
    }
    vg_log_debug("vg_worker_start_one: worker thread created in slot: %d", slot);
    return std::nullopt;
}

// Runs `visit` on every live worker in slot order, unless the pool is finishing; retired
// threads are joined first.
template <typename Visit> bool forEachLiveWorker(const char* caller, Visit visit) {
    Pool& p = pool();
    vg_locked locked(caller, &p.workerlck);
    if (p.finishing) {
        return false;
    }
    join_dead_threads();
    for (int slot = 0; slot < p.live; ++slot) {
        visit(*p.contexts[slot]);
    }
    return true;
}

} // namespace

void VGLOCK(const char* caller, pthread_mutex_t* mutex) {
    if (const int error = pthread_mutex_lock(mutex); error != 0) {
        vg_log_debug("%s: pthread_mutex_lock failed: %s", caller, std::strerror(error));
        vg_exit(error, std::string(caller) + " pthread_mutex_lock");
    }
}

void VGUNLOCK(const char* caller, pthread_mutex_t* mutex) {
    if (const int error = pthread_mutex_unlock(mutex); error != 0) {
        vg_log_debug("%s: pthread_mutex_unlock failed: %s", caller, std::strerror(error));
        vg_exit(error, std::string(caller) + " pthread_mutex_unlock");
    }
}

void vg_worker_set_hooks(vg_worker_hooks hooks) {
    fillDefaults(hooks);
    pool().hooks = std::move(hooks);
}

const vg_worker_hooks& vg_worker_current_hooks() {
    Pool& p = pool();
    if (!p.hooks.now) {
        fillDefaults(p.hooks);
    }
    return p.hooks;
}

vg_worker_settings vg_worker_settings_from_prefs() {
    return {vg_prefs_enable_disinfect(),
            vg_prefs_full_scan(),
            vg_prefs_scan_non_mac(),
            vg_prefs_scan_archives(),
            vg_prefs_scan_extended_attributes(),
            vg_prefs_nimbrel(),
            vg_prefs_app_control(),
            vg_prefs_app_control_noblock()};
}

void vg_scan_send_disable() {
    if (const int error = vg_worker_current_hooks().sendCommand(kvq::KVQ_CMD_EXCLUDE_SELF);
        error != 0) {
        vg_log_debug("vg_scan_send_disable: sysctlbyname: %s", std::strerror(error));
    }
}

void vg_scan_send_enable() {
    if (const int error = vg_worker_current_hooks().sendCommand(kvq::KVQ_CMD_INCLUDE_SELF);
        error != 0) {
        vg_log_debug("vg_scan_send_enable: sysctlbyname: %s", std::strerror(error));
    }
}

void vg_worker_start() {
    Pool& p = pool();
    vg_worker_current_hooks();
    p.minimum = std::max<std::int32_t>(p.hooks.minimumWorkers(), 1);
    p.maximum = std::max(p.hooks.maximumWorkers(), p.minimum);
    p.contexts.clear();
    p.contexts.resize(static_cast<std::size_t>(p.maximum));
    p.threads.clear();
    p.threads.resize(static_cast<std::size_t>(p.maximum));
    p.live = p.active = p.connected = 0;
    p.finishing = p.enabled = false;

    loadExtensionAsAtStart([&p](std::chrono::seconds pause) {
        p.hooks.sleep(pause);
        return true;
    });
    vg_scan_send_disable();
    {
        vg_locked locked("vg_worker_start", &p.workerlck);
        while (p.live < p.minimum) {
            const int slot = p.live++;
            if (const auto failure = vg_worker_start_one(slot)) {
                stop(failure->debugFormat, failure->error, failure->exitText);
            }
        }
        vg_log_debug("Started %d worker threads", p.live);
    }
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN)); // fails only for a signal number not valid
}

bool vg_worker_wait() {
    Pool& p = pool();
    const auto deadline = std::chrono::steady_clock::now() + p.hooks.connectWait;
    for (;;) {
        int connected = 0, minimum = 0;
        {
            vg_locked locked("vg_worker_wait", &p.workerlck);
            connected = p.connected;
            minimum = p.minimum;
        }
        if (connected >= minimum) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            vg_log_debug("vg_worker_wait: %d of %d worker threads connected", connected, minimum);
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

void vg_worker_stopping(bool stopping) {
    vg_log_debug("vg_worker_stopping: %d", stopping ? 1 : 0);
    forEachLiveWorker("vg_worker_stopping", [stopping](vg_worker_context& worker) {
        vg_locked state("vg_worker_stopping", &worker.stateMutex);
        worker.stopping = stopping;
    });
}

void vg_worker_enable() {
    vg_log_debug("vg_worker_enable");
    Pool& p = pool();
    vg_locked locked("vg_worker_enable", &p.workerlck);
    if (p.finishing) {
        return;
    }
    join_dead_threads();
    for (int slot = 0; slot < p.live; ++slot) {
        vg_locked check("vg_worker_enable", &p.contexts[slot]->checkMutex);
        p.contexts[slot]->disabled = false;
    }
    p.enabled = true;
}

std::uint32_t vg_worker_disable() {
    vg_log_debug("vg_worker_disable");
    Pool& p = pool();
    vg_locked locked("vg_worker_disable", &p.workerlck);
    if (p.finishing) {
        return 0;
    }
    join_dead_threads();
    std::uint32_t total = std::exchange(p.retiredScanned, 0);
    for (int slot = 0; slot < p.live; ++slot) {
        vg_worker_context& worker = *p.contexts[slot];
        vg_locked check("vg_worker_disable", &worker.checkMutex);
        worker.disabled = true;
        total += worker.scanned;
        worker.scanned = 0;
    }
    p.enabled = false;
    return total;
}

std::uint32_t vg_worker_scanned() {
    Pool& p = pool();
    vg_locked locked("vg_worker_scanned", &p.workerlck);
    std::uint32_t total = p.retiredScanned;
    for (int slot = 0; slot < p.live; ++slot) {
        // The state mutex, not the check mutex: a check in progress must not hold this up.
        vg_locked state("vg_worker_scanned", &p.contexts[slot]->stateMutex);
        total += p.contexts[slot]->scanned;
    }
    return total;
}

void vg_worker_update() {
    vg_log_debug("vg_worker_update");
    const vg_worker_settings settings = pool().hooks.settings();
    forEachLiveWorker("vg_worker_update", [&settings](vg_worker_context& worker) {
        vg_locked state("vg_worker_update", &worker.stateMutex);
        copySettings(worker, settings);
        worker.settingsChanged = true;
    });
}

bool vg_worker_reset() {
    vg_log_debug("vg_worker_reset");
    Pool& p = pool();
    vg_worker_context* worker = nullptr;
    {
        vg_locked locked("vg_worker_reset", &p.workerlck);
        if (p.finishing || p.live == 0) {
            return true;
        }
        worker = p.contexts[0].get();
        // The worker keeps its engine (and its context) while it is not checking: a retiring
        // worker waits for this mutex before it destroys them.
        VGLOCK("vg_worker_reset", &worker->checkMutex);
    }
    const bool loaded = vg_orvex_reset(worker, vg_data_load::Reload);
    VGUNLOCK("vg_worker_reset", &worker->checkMutex);
    return loaded;
}

void vg_worker_stop() {
    vg_log_debug("vg_worker_stop");
    Pool& p = pool();
    VGLOCK("vg_worker_stop", &p.workerlck);
    const bool enabled = p.enabled;
    VGUNLOCK("vg_worker_stop", &p.workerlck);
    if (enabled) {
        if (const int error = p.hooks.sendCommand(kvq::KVQ_CMD_DEACTIVATE); error != 0) {
            vg_log_debug("vg_worker_stop: sysctlbyname: %s", std::strerror(error));
        }
        vg_worker_stopping(true);
        vg_worker_disable();
    }
    int live = 0;
    {
        vg_locked locked("vg_worker_stop", &p.workerlck);
        p.finishing = true;
        live = p.live;
    }
    for (int slot = 0; slot < live; ++slot) {
        const char wake = 1;
        if (::write(p.contexts[slot]->pipeWrite, &wake, 1) != 1) {
            vg_log_debug("vg_worker_stop: write: %s", std::strerror(errno));
        }
    }
    for (int slot = live - 1; slot >= 0; --slot) {
        try {
            p.threads[slot].join();
            vg_log_debug("vg_worker_stop: Stopped thread %d", slot + 1);
        } catch (const std::system_error& error) {
            vg_log_debug("vg_worker_stop: pthread_join failed: %s", error.what());
        }
    }
    // Retired threads that were never joined (scanning stayed disabled since).
    for (int slot = live; slot < p.maximum; ++slot) {
        if (p.threads[slot].joinable()) {
            p.threads[slot].join();
        }
    }
    vg_scan_send_enable();
    for (int slot = 0; slot < live; ++slot) {
        ::close(p.contexts[slot]->pipeRead);
        ::close(p.contexts[slot]->pipeWrite);
        pthread_mutex_destroy(&p.contexts[slot]->stateMutex);
        pthread_mutex_destroy(&p.contexts[slot]->checkMutex);
    }
    p.contexts.clear();
    p.threads.clear();
    p.live = p.active = p.connected = 0;
}

void vg_worker_growth_step() {
    Pool& p = pool();
    vg_locked locked("vg_worker_thread", &p.workerlck);
    ++p.active;
    if (p.active == p.live && p.live < p.maximum && !p.finishing) {
        join_dead_threads();
        vg_log_debug("vg_worker_thread: All threads in use, starting thread %d (tid: %u)",
                     p.live + 1, threadId());
        const int slot = p.live++;
        if (const auto failure = vg_worker_start_one(slot)) {
            // The busy workers answer this check and the next ones; the pool grows once the
            // shortage has passed.
            --p.live;
            vg_log_debug(failure->debugFormat, std::strerror(failure->error));
            logShortage(failure->exitText, failure->error);
        }
        vg_log_debug("vg_worker_thread: worker threads: %d (tid: %u)", p.live, threadId());
    }
    vg_log_debug("vg_worker_thread: active threads: %d (tid: %u)", p.active, threadId());
}

void vg_worker_end_of_check_step() {
    Pool& p = pool();
    vg_locked locked("vg_worker_thread", &p.workerlck);
    if (!p.finishing) {
        join_dead_threads();
    }
    --p.active;
    vg_log_debug("vg_worker_thread: active threads: %d (tid: %u)", p.active, threadId());
}

vg_worker_counts vg_worker_get_counts() {
    Pool& p = pool();
    vg_worker_counts counts;
    {
        vg_locked locked("vg_worker_get_counts", &p.workerlck);
        counts.minimum = p.minimum;
        counts.maximum = p.maximum;
        counts.live = p.live;
        counts.active = p.active;
        counts.connected = p.connected;
        for (int slot = p.live; slot < p.maximum; ++slot) {
            counts.unjoined += p.threads[slot].joinable() ? 1 : 0;
        }
        counts.loadAttempts = p.loadAttempts;
    }
    counts.checkedTimeouts = p.checkedTimeouts.load();
    vg_locked reloading("vg_worker_get_counts", &p.reloadlck);
    counts.extensionReloads = p.reloads;
    return counts;
}

} // namespace tavrel::onaccess
