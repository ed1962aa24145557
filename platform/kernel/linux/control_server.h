// One registered kernel control on the Linux host: a sequenced-packet endpoint whose
// connections are the control's units. Each connection gets its unit, its status message
// (0, or the refusal: EPERM for a non-root peer of a privileged control, or the extension's
// answer to connect), then the extension's queued messages; each message the peer sends reaches
// the extension's send callback. End of file is the disconnect. The connect callback must not
// queue on its own unit (its status is not sent yet).
//
// Threads: the connection's own session thread makes the callbacks of its unit, except while a
// thread sleeps awaiting that unit's answer (serveWhileWaiting): then that thread reads the
// unit and makes its send callbacks, so the answer wakes it straight out of its receive rather
// than through the session thread. The session thread waits on an epoll set holding only its
// unit's socket; a waiter takes the socket out of the set (which wakes nobody) and puts it back
// when it is done. Callbacks of a unit never overlap, and disconnect follows the unit's last
// send. Queueing runs on the caller's thread and never waits: a full peer answers ENOBUFS, a
// closed unit ENOTCONN.
// Not for: options (setOption, getOption), which no peer of the suite uses over this transport;
// or the error a send callback answers, which a sequenced-packet sender cannot receive.
#pragma once

#include "platform/kernel/kernel_control.h"
#include "platform/kernel/linux/packet_server.h"
#include "platform/kernel/packet.h"
#include "platform/kernel/sleep_table.h"
#include "platform/posix/unique_fd.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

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

    // With `claimed`: the calling thread will await the answer, so the unit's socket leaves the
    // session thread's set before the message goes out (and `claimed` tells whether the caller
    // now holds the claim): the answer can then wake nobody but the caller. The claim ends in
    // serveWhileWaiting or in releaseClaim, or passes to another thread once it is settled.
    // The message is kept as it is while it waits to go out.
    int enqueue(ControlUnit unit, Packet&& message, bool* claimed = nullptr);
    // The calling thread's claim stays, idle: the socket stays out of the session thread's set,
    // so that the next question on this unit (from whichever thread asks it) claims it without
    // a system call; another thread's claim takes it over. Messages that come while a claim is
    // idle wait until it is released or taken over.
    void settleClaim(ControlUnit unit);
    // Gives the unit's socket back to its session thread, when the calling thread holds it.
    void releaseClaim(ControlUnit unit);

    // Reads unit `unit` and hands its messages to the send callback on the calling thread, until
    // `work.woken()`, the deadline, or the unit's end (left to the session thread, which then
    // disconnects it). Does nothing when the unit is not open or another thread awaits it.
    // With KeepClaim the unit stays out of the session thread's set after a wake-up, until the
    // caller's releaseClaim; answers whether it did. The thread stays in the ordinary scheduling
    // class: in the batch class a woken thread does not preempt, and one that has just run a
    // lot (a sweep of many files) then waits scheduler ticks behind busy neighbours for each
    // message, several milliseconds per first open for seconds after the sweep.
    enum class AfterWaking { Release, KeepClaim };
    bool serveWhileWaiting(ControlUnit unit, const SleepTable::Work& work,
                           AfterWaking after = AfterWaking::Release);
    // Messages the session threads handed to the send callback while a waiter held the unit's
    // socket out of their set: 0 unless a message got past the hand-over.
    std::uint64_t handOffs() const { return handOffs_; }
    // Messages the waiters read and handed to the send callback themselves.
    std::uint64_t waiterDispatches() const { return waiterDispatches_; }

  private:
    struct Unit {
        ControlUnit unit = 0;
        int fd = -1;
        std::mutex sendMutex; // guards open; held for every message sent on fd
        bool open = false;
        void* unitInfo = nullptr;
        UniqueFd epoll;            // the session thread's set: fd, while no waiter reads it
        std::mutex readMutex;      // held for each receive and its callback; guards waiterReads
        bool waiterReads = false;  // claimed: the socket is out of the session thread's set
        bool awaited = false;      // the claimant awaits an answer (until it settles or releases)
        std::thread::id claimedBy; // the claimant
        // Answers the waiter queues while it reads a run of the peer's messages wait to go out
        // together, a few at a time and when the run ends, so that the peer wakes once for
        // several, not per answer.
        // sendMutex guards them.
        std::thread::id holdingFor; // the waiter whose answers wait; none outside a run
        std::vector<Packet> held;
        std::size_t heldCharge = 0; // what the socket will hold once they are sent, at most
        std::size_t sendRoom = 0;   // the socket's send buffer
    };

    // The claim and its end, with readMutex held. A claim fails only while another thread
    // awaits the unit; an idle one is taken over.
    static bool claimLocked(Unit& unit);
    static void releaseLocked(Unit& unit);

    enum class Received { Message, Nothing, Ended };
    // What a failed receive means, from errno.
    static Received receiveFailure();
    // The session thread's receive of one message and its callback, unless a waiter reads the
    // unit. False at the unit's end or on a failed receive.
    bool dispatchOne(Unit& unit, std::vector<std::byte>& buffer, int flags);
    // One receive (readMutex held) and its callback.
    Received receiveAndDispatch(Unit& unit, std::vector<std::byte>& buffer, int flags);
    // A waiter's receive (readMutex held, never waiting) of the messages that are there, a run
    // at a time, and their callbacks in order; `dispatched` counts them.
    Received receiveRunAndDispatch(Unit& unit, std::size_t& dispatched);
    // The callback of a message of `got` bytes received into `room` (a longer one is dropped).
    Received dispatchReceived(Unit& unit, std::span<const std::byte> room, std::size_t got);

    // Answers queued by the calling thread wait from here until stopHolding, as long as the
    // socket's send buffer is sure to take them all then (else they go at once, and a full peer
    // still answers ENOBUFS at once).
    static void startHolding(Unit& unit);
    void stopHolding(Unit& unit);
    // With sendMutex held.
    static bool mayHoldLocked(Unit& unit, std::size_t size);
    void sendHeldLocked(Unit& unit);
    static int sendLocked(Unit& unit, std::span<const std::byte> bytes);

    void serve(int fd, const ipc::PeerCredentials& peer);
    std::shared_ptr<Unit> find(ControlUnit unit) const;

    const ControlRegistration registration_;
    ControlCallbacks& callbacks_;
    LogSink log_;
    SequencedPacketServer server_;
    std::atomic<bool> abandoned_{false};
    std::atomic<std::uint64_t> handOffs_{0};
    std::atomic<std::uint64_t> waiterDispatches_{0};

    mutable std::mutex mutex_; // guards units_, nextUnit_ and closed_
    std::map<ControlUnit, std::shared_ptr<Unit>> units_;
    ControlUnit nextUnit_ = 1;
    bool closed_ = false;
};

} // namespace tavrel::kernel::host
