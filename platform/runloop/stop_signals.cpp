#include "platform/runloop/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace tavrel {
namespace {

// Read by the signal handler, so lock-free atomics and nothing else.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
// The write end of the live watch's pipe, plus one (zero: no watch).
std::atomic<int> stopPipe{0};
// Set by the first stop signal of a watch; later ones are absorbed.
std::atomic<bool> stopHeard{false};
// A watch exists.
std::atomic<bool> watching{false};

extern "C" void noteStopSignal(int signalNumber) {
    const int savedErrno = errno;
    const int pipe = stopPipe.load() - 1;
    if (pipe >= 0 && !stopHeard.exchange(true)) {
        const unsigned char number = static_cast<unsigned char>(signalNumber);
        [[maybe_unused]] const ssize_t written = ::write(pipe, &number, 1);
    }
    errno = savedErrno;
}

void setDisposition(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signalNumber, &action, nullptr) != 0) {
        throw std::runtime_error("StopSignals: cannot handle signal " +
                                 std::to_string(signalNumber));
    }
}

} // namespace

StopSignals::StopSignals(RunLoop& loop, std::initializer_list<int> signalNumbers,
                         std::function<void(int)> stop)
    : signalNumbers_(signalNumbers), stop_(std::move(stop)) {
    for (const int signalNumber : signalNumbers_) {
        if (signalNumber <= 0 || signalNumber >= NSIG || signalNumber == SIGKILL ||
            signalNumber == SIGSTOP) {
            throw std::invalid_argument("StopSignals: signal " + std::to_string(signalNumber) +
                                        " cannot be caught");
        }
    }
    if (watching.exchange(true)) {
        throw std::logic_error("StopSignals: another watch exists");
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        watching.store(false);
        throw std::runtime_error("StopSignals: no pipe");
    }
    readEnd_.reset(ends[0]);
    writeEnd_.reset(ends[1]);
    source_ = loop.watchFd(readEnd_.get(), IoEvents::Readable, [this](IoEvents) { deliver(); });
    stopHeard.store(false);
    stopPipe.store(writeEnd_.get() + 1);
    try {
        for (const int signalNumber : signalNumbers_) {
            setDisposition(signalNumber, noteStopSignal);
        }
    } catch (...) {
        for (const int signalNumber : signalNumbers_) {
            std::signal(signalNumber, SIG_DFL);
        }
        stopPipe.store(0);
        watching.store(false);
        throw;
    }
}

StopSignals::~StopSignals() {
    // Handler to ignored in one step: the default action never comes back in between.
    for (const int signalNumber : signalNumbers_) {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(signalNumber, &action, nullptr);
    }
    stopPipe.store(0);
    source_.remove();
    readEnd_.reset();
    writeEnd_.reset();
    watching.store(false);
}

void StopSignals::deliver() {
    unsigned char number = 0;
    if (::read(readEnd_.get(), &number, 1) != 1) {
        return;
    }
    // The handler writes once per watch: nothing more comes.
    source_.remove();
    stop_(number);
}

} // namespace tavrel
