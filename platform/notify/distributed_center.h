// The distributed notification centre: a process posts a notification (name, optional object
// string, user info) to every process on the machine, and observers hear the notifications of
// the names (and objects) they chose, on their run loop, with the poster's uid and pid as the
// kernel reports them.
//
// There is no broker. Each centre that has observers owns one datagram socket in the notify
// folder (socket_dir.h), made on its first observer and removed when it is destroyed; a post
// sends one datagram to every socket there (broadcast.h). Hence:
// - Any local user may post any name. Observers of notifications that matter for safety accept
//   only the senders they trust (ObserverOptions::acceptedUids); the uid comes from the kernel,
//   never from the message.
// - Nothing is lost silently for an observer that lives: a poster queues, within a bound, what
//   a full observer cannot take yet (broadcast.h), and numbers its datagrams for each observer
//   socket. When the numbers from a poster jump, notifications from it were dropped, and the
//   observers that accept its uid hear so (ObserverOptions::missed); a client waiting for a
//   result then fetches it instead of waiting for its notification.
// - A process hears its own posts exactly once, through its socket like everyone else, and
//   never inside the post call; its own posts of names none of its observers hears never reach
//   its socket, so a daemon that posts much is not woken to drop what it posted.
//
// Not for: notifications within one process (local_center.h), or anything that must arrive
// even when its observer falls far behind: that one learns of the loss, not what it lost.
//
// Threads
// - A centre lives on the thread of its run loop: observers are added and dropped there, and
//   their handlers run there, inside the loop's run. The default centre's loop is the main run
//   loop, so it takes observers on the main thread only.
// - post() may be called from any thread, also in a process without a run loop.
// - Never destroy a centre from inside one of its handlers.
#pragma once

#include "platform/notify/observer_registration.h"
#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tavrel::notify {

class ObserverSocket;

struct DistributedNotification {
    std::string name;
    std::string object; // "" when the poster gave none
    pl::Dictionary userInfo;
    uid_t senderUid = 0; // the poster's real uid, as the kernel saw it
    pid_t senderPid = 0; // 0 when the poster is outside this process's pid namespace
};

// Notifications of one poster that never reached this process.
struct MissedNotifications {
    uid_t senderUid = 0;
    pid_t senderPid = 0;
    std::uint64_t count = 0; // 0 when unknown
};

struct ObserverOptions {
    // The only sender uids whose posts reach the observer; others are ignored silently.
    // nullopt: every sender.
    std::optional<std::vector<uid_t>> acceptedUids;
    // Called on the centre's loop when notifications of an accepted sender were dropped on
    // their way here (of any name: which ones is unknown), before the next one it delivers.
    std::function<void(const MissedNotifications&)> missed = {};
};

class DistributedNotificationCenter {
  public:
    using Handler = std::function<void(const DistributedNotification&)>;

    struct Observer;

    // Keeps an observer registered while it lives; destroy it on the centre's thread. Dropping
    // it from inside a handler stops the delivery of the current notification to it too.
    using Registration = ObserverRegistration;

    // A centre whose observers hear notifications on `loop`, which must outlive it. Construct,
    // use and destroy it on the loop's thread.
    explicit DistributedNotificationCenter(RunLoop& loop);
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    // The process's centre on the main run loop, which it looks for at its first observer. It
    // lives until the process ends; the socket it leaves behind is removed by a later post.
    static DistributedNotificationCenter& defaultCenter();

    // Sends the notification to every observing process, this one included. object "" means
    // none. False with errorText when it could not be sent: no name, user info that a property
    // list cannot hold, a datagram over kMaxDatagramSize (message.h), or a system failure.
    // Any thread.
    bool post(std::string_view name, std::string_view object = {},
              const pl::Dictionary& userInfo = {}, std::string* errorText = nullptr);

    // Calls `handler` on the centre's loop for each notification named `name` ("" for every
    // name) about `object` ("" for any object) from an accepted sender. Answers an empty
    // Registration with errorText when the centre's socket cannot be made (it is tried again at
    // the next observer). Throws std::logic_error when called off the centre's thread, or for
    // the default centre when the main thread has no run loop.
    [[nodiscard]] Registration addObserver(std::string name, std::string object, Handler handler,
                                           ObserverOptions options = {},
                                           std::string* errorText = nullptr);

  private:
    DistributedNotificationCenter();

    RunLoop& observingLoop() const;
    bool startReceiving(RunLoop& loop, std::string* errorText);
    void receiveWaiting();
    void deliver(const DistributedNotification& notification);
    // `sequence` numbers a notification just heard, or with `marked` only tells the last one
    // numbered for this socket.
    void checkSequence(uid_t senderUid, pid_t senderPid, std::uint64_t sequence,
                       bool marked = false);
    void reportMissed(const MissedNotifications& missed);
    void remove(const std::shared_ptr<Observer>& observer);

    RunLoop* loop_ = nullptr; // null for the default centre: the main run loop
    // The loop's thread: the constructing one, or for the default centre the main thread, bound
    // when it takes an observer.
    ThreadAffinity affinity_;
    std::vector<std::shared_ptr<Observer>> observers_;
    std::unique_ptr<ObserverSocket> socket_;
    // The last sequence heard from each poster (by kernel-reported pid) on socket_.
    std::unordered_map<pid_t, std::uint64_t> lastSequence_;
    FdSource source_; // watches socket_; removed before it closes
    // Registrations and handlers outliving their centre find it expired and do nothing.
    std::shared_ptr<DistributedNotificationCenter*> self_;
};

} // namespace tavrel::notify
