// One registered sysctl node on the Linux host: a sequenced-packet endpoint on which each
// message is one write to the node, answered by one 4-byte error number. The writer's pid and
// uid are the kernel's (peer credentials of the connection). A node without CTLFLAG_WR, or
// without CTLFLAG_ANYBODY for a writer other than root, answers EPERM without its handler. A
// writer other than root whose write is refused (any error) is disconnected after the answer.
//
// Threads: each connection's session thread runs the handler for its writes; any number of
// connections at once.
// Not for: reading a node's value (no node of the suite is read).
#pragma once

#include "platform/kernel/linux/packet_server.h"
#include "platform/kernel/sysctl.h"

#include <functional>
#include <span>
#include <string>

namespace tavrel::kernel::host {

class SysctlServer {
  public:
    using Accepted = std::function<void(const std::string& node, std::span<const std::byte>)>;

    SysctlServer(SysctlNode node, SysctlHandler& handler, Accepted accepted = {})
        : node_(std::move(node)), handler_(handler), accepted_(std::move(accepted)) {}

    // 0, or why the endpoint cannot listen; the endpoint's lines go to `log`.
    int start(SequencedPacketServer::LogSink log = {});
    // Accepts nothing more; handlers in progress are not waited for.
    void shutdown() { server_.shutdown(); }
    // Stops serving and waits for the handlers in progress.
    void stop() { server_.stop(); }

  private:
    void serve(int fd, const ipc::PeerCredentials& peer);

    const SysctlNode node_;
    SysctlHandler& handler_;
    const Accepted accepted_; // called after each write the handler answered 0
    SequencedPacketServer server_;
};

} // namespace tavrel::kernel::host
