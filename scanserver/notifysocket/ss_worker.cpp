/*
 * Runs one background thread that sleeps in poll on two eventfds, one to wake it and one to stop
 * it, and reloads the mail settings on each wake. Init hands both descriptors to the thread as
 * arguments and then stores them in the shared gWorker, where trigger and destroy find them.
 * Destroy must follow init and waits for a reload in progress.
 */
#include "scanserver/notifysocket/ss_worker.h"

#include "platform/log/client.h"
#include "scanserver/mailprefs/ss_prefs.h"
#include "scanserver/notifysocket/ss_exit.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace tavrel {
namespace {

struct MailSettingsThread {
    // Atomic because triggers may come from other threads; -1 means there is no thread to wake.
    std::atomic<int> wakeFd{-1}; // eventfd; a write adds to its counter, a read takes it all
    int stopFd = -1;             // eventfd written once at destroy
    std::thread thread;
};
MailSettingsThread gWorker;

void ss_worker_update() {
    ss_prefs_reload();
}

void ss_worker_run(int wakeFd, int stopFd) {
    pollfd watched[2] = {{wakeFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            log::log(nullptr, log::Level::Error,
                     std::string("ss_worker_run: poll: ") + std::strerror(errno));
            return;
        }
        // Stop is checked first, so a trigger still pending at shutdown starts no further reload.
        if (watched[1].revents != 0) {
            return;
        }
        // The read empties the counter before the reload starts: three pending triggers read as 3
        // and give one reload, while one arriving during the reload makes the next poll return at
        // once.
        std::uint64_t triggers = 0;
        if (::read(wakeFd, &triggers, sizeof triggers) == sizeof triggers) {
            ss_worker_update();
        }
    }
}

} // namespace

void ss_worker_init() {
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0 || stopFd < 0) {
        log::log(nullptr, log::Level::Error, "ss_worker_init: CFMachPortCreate failed");
        ss_exit(kStartFailureStatus, "ss_worker_init CFMachPortCreate");
    }
    try {
        gWorker.thread = std::thread(ss_worker_run, wakeFd, stopFd);
    } catch (const std::system_error& failure) {
        int errorNumber = failure.code().value();
        log::log(nullptr, log::Level::Error,
                 std::string("ss_worker_init: pthread_create: ") + std::strerror(errorNumber));
        ss_exit_errno(errorNumber, "ss_worker_init pthread_create");
    }
    gWorker.stopFd = stopFd;
    gWorker.wakeFd = wakeFd;
}

void ss_worker_trigger() {
    int fd = gWorker.wakeFd.load();
    std::uint64_t one = 1;
    // EAGAIN means the counter is full, so a wake-up is already pending and nothing is lost.
    if (fd >= 0 && ::write(fd, &one, sizeof one) < 0 && errno != EAGAIN) {
        log::log(nullptr, log::Level::Debug,
                 std::string("ss_worker_trigger: write: ") + std::strerror(errno));
    }
}

void ss_worker_destroy() {
    // Taking the descriptor out makes later triggers and a second destroy do nothing.
    int wakeFd = gWorker.wakeFd.exchange(-1);
    if (wakeFd < 0) {
        return;
    }
    std::uint64_t one = 1;
    if (::write(gWorker.stopFd, &one, sizeof one) < 0) {
        log::log(nullptr, log::Level::Error,
                 std::string("ss_worker_destroy: write: ") + std::strerror(errno));
    }
    // Join comes before the closes because the thread still polls both descriptors until it
    // returns.
    gWorker.thread.join();
    ::close(gWorker.stopFd);
    ::close(wakeFd);
    gWorker.stopFd = -1;
}

} // namespace tavrel
