#include "platform/kernel/linux/sysctl_server.h"

#include "platform/kernel/endpoints/endpoints.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace tavrel::kernel::host {
namespace {

// Writes longer than this are cut to it; no node of the suite takes more than a page.
constexpr std::size_t kLargestWrite = 8192;

class WriteRequest final : public SysctlRequest {
  public:
    WriteRequest(Caller caller, std::span<const std::byte> bytes)
        : caller_(caller), bytes_(bytes) {}

    Caller caller() const override { return caller_; }
    std::size_t newLength() const override { return bytes_.size(); }
    int copyIn(std::span<std::byte> into) override {
        if (into.size() > bytes_.size()) {
            return EINVAL;
        }
        std::copy_n(bytes_.begin(), into.size(), into.begin());
        return 0;
    }

  private:
    Caller caller_;
    std::span<const std::byte> bytes_;
};

// Both directions of the connection are shut: the writer closed its socket.
bool writerHasGone(int fd) {
    pollfd watch{fd, 0, 0};
    return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLHUP) != 0;
}

} // namespace

int SysctlServer::start(SequencedPacketServer::LogSink log) {
    const std::string path = sysctlSocketPath(node_.fullName());
    if (path.empty()) {
        return EINVAL;
    }
    return server_.start(
        path, [this](int fd, const ipc::PeerCredentials& peer) { serve(fd, peer); },
        std::move(log));
}

void SysctlServer::serve(int fd, const ipc::PeerCredentials& peer) {
    const Caller caller{static_cast<Pid>(peer.pid), static_cast<Uid>(peer.uid)};
    std::vector<std::byte> buffer(kLargestWrite);
    for (;;) {
        const ssize_t got = receiveMessage(fd, buffer.data(), buffer.size());
        if (got <= 0) {
            return;
        }
        const std::size_t length = std::min(static_cast<std::size_t>(got), buffer.size());
        // A writer that has closed its end stopped waiting for the answer (the host was stopped
        // or slow) and counts the write as failed: done now, it would change the node behind
        // the writer's back.
        if (writerHasGone(fd)) {
            return;
        }
        StatusMessage answer = 0;
        if ((node_.flags & CTLFLAG_WR) == 0 ||
            ((node_.flags & CTLFLAG_ANYBODY) == 0 && !isRoot(caller))) {
            answer = EPERM;
        } else {
            WriteRequest request(caller, std::span(buffer).first(length));
            answer = handler_.handle(request);
            if (answer == 0 && accepted_) {
                accepted_(node_.fullName(), std::span(buffer).first(length));
            }
        }
        if (::send(fd, &answer, sizeof answer, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof answer)) {
            return;
        }
        // A refused writer has nothing more to do here; its connection would only hold one of
        // the sessions its user may have.
        if (answer != 0 && !isRoot(caller)) {
            return;
        }
    }
}

} // namespace tavrel::kernel::host
