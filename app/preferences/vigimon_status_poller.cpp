/*
 * Polls a daemon over a Unix stream socket and hands its four-byte state word, or nothing, to one
 * callback. Each timer tick runs poll(), which ends a poll still open, connects, sends a fixed
 * request and leaves a watch on the socket. readAnswer() gathers the bytes as they come, and
 * finish() closes the connection before it reports. start() is the entry and has to run on the
 * thread the object belongs to.
 */
#include "app/preferences/vigimon_status_poller.h"

#include "clients/onaccess/vg_request.h"
#include "platform/paths/paths.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel::app {
namespace {

// A value that is never a daemon state, so the daemon answers at once.
constexpr std::uint32_t kUnknownState = 3;

UniqueFd connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to leave room for the terminating zero that the cleared address supplies, so
    // one that fills sun_path exactly is refused too.
    if (path.size() >= sizeof address.sun_path) {
        return UniqueFd();
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return UniqueFd();
    }
    // A full backlog (EAGAIN) counts as no answer like a refusal: the poll never waits.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return socket;
}

} // namespace

VigimonStatusPoller::VigimonStatusPoller(RunLoop& loop, Answer answer, std::string socketPath)
    : loop_(loop), answer_(std::move(answer)), socketPath_(std::move(socketPath)) {}

VigimonStatusPoller::~VigimonStatusPoller() {
    readable_.remove();
}

std::string VigimonStatusPoller::defaultPath() {
    return paths::resolve(paths::kOnAccessSocket);
}

void VigimonStatusPoller::start() {
    affinity_.check();
    poll();
}

void VigimonStatusPoller::poll() {
    // Armed before anything can fail, so the early returns below never stop the polling.
    next_ = loop_.addTimer(kPollInterval, [this] { poll(); });
    if (isPollOpen()) {
        finish(std::nullopt); // the last poll had its second: silence is no answer
    }
    connection_ = connectTo(socketPath_);
    if (!isPollOpen()) {
        answer_(std::nullopt);
        return;
    }
    const onaccess::VigimonRequest request{
        static_cast<std::uint32_t>(onaccess::VigimonCommand::Status), kUnknownState, 0};
    const ssize_t written = ::send(connection_.get(), &request, sizeof request, MSG_NOSIGNAL);
    if (written != static_cast<ssize_t>(sizeof request)) {
        finish(std::nullopt);
        return;
    }
    // An earlier poll may have been cut off inside a word; its bytes must not count towards this
    // one.
    receivedSize_ = 0;
    readable_ =
        loop_.watchFd(connection_.get(), IoEvents::Readable, [this](IoEvents) { readAnswer(); });
}

void VigimonStatusPoller::readAnswer() {
    const ssize_t got = ::recv(connection_.get(), received_ + receivedSize_,
                               sizeof received_ - receivedSize_, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (got <= 0) {
        finish(std::nullopt); // closed, or failed, before a whole word
        return;
    }
    receivedSize_ += static_cast<std::size_t>(got);
    // A stream may split the word, say three bytes and then one; the watch stays on until all four
    // are there.
    if (receivedSize_ < sizeof received_) {
        return;
    }
    std::uint32_t state = 0;
    std::memcpy(&state, received_, sizeof state);
    finish(state);
}

void VigimonStatusPoller::finish(std::optional<std::uint32_t> state) {
    // The watch goes before the descriptor it refers to is closed, and the callback comes last,
    // when isPollOpen() is already false.
    readable_.remove();
    connection_.reset();
    answer_(state);
}

} // namespace tavrel::app
