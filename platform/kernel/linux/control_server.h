// One registered kernel control on the Linux host: a sequenced-packet endpoint whose
// connections are the control's units. Each connection gets its unit, its status message
// (0, or the refusal: EPERM for a non-root peer of a privileged control, or the extension's
// answer to connect), then the extension's queued messages; each message the peer sends reaches
// the extension's send callback. End of file is the disconnect. The connect callback must not
// queue on its own unit (its status is not sent yet).
//
// Threads: the connection's own session thread makes every callback of its unit, so they never
// overlap and disconnect follows the unit's last send. Queueing runs on the caller's thread and
// never waits: a full peer answers ENOBUFS, a closed unit ENOTCONN.
// Not for: options (setOption, getOption), which no peer of the suite uses over this transport;
// or the error a send callback answers, which a sequenced-packet sender cannot receive.
#pragma once

#include "platform/kernel/kernel_control.h"
#include "platform/kernel/linux/packet_server.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

namespace tavrel::kernel::host {

class ControlServer {
  public:
    using LogSink = std::function<void(std::string_view)>;

    ControlServer(ControlRegistration registration, ControlCallbacks& callbacks, LogSink log);
    ~ControlServer();

    int start(); // 0, or why the endpoint cannot listen
    // Refuses every later connection, unless one is open now (then false and nothing changes).
    bool closeIfUnused();
    // After closeIfUnused: accepts nothing more; callbacks in progress are not waited for.
    void shutdown() { server_.shutdown(); }
    // Stops serving and waits for the callbacks in progress.
    void stop();
    // Stops serving at once: connections still open are cut without disconnect callbacks, for
    // a host that goes away with its extension.
    void abandon();

    int enqueue(ControlUnit unit, std::span<const std::byte> bytes);

  private:
    struct Unit {
        ControlUnit unit = 0;
        int fd = -1;
        std::mutex sendMutex; // guards open; held for every message sent on fd
        bool open = false;
    };

    void serve(int fd, const ipc::PeerCredentials& peer);
    std::shared_ptr<Unit> find(ControlUnit unit) const;

    const ControlRegistration registration_;
    ControlCallbacks& callbacks_;
    LogSink log_;
    SequencedPacketServer server_;
    std::atomic<bool> abandoned_{false};

    mutable std::mutex mutex_; // guards units_, nextUnit_ and closed_
    std::map<ControlUnit, std::shared_ptr<Unit>> units_;
    ControlUnit nextUnit_ = 1;
    bool closed_ = false;
};

} // namespace tavrel::kernel::host
