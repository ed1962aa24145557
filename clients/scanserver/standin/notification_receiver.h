// STAND-IN for the scan server's notification sockets, for the senders' tests and for a demo run
// without root, where the scan server (which serves them, scanserver/notifysocket) cannot run.
// It listens on "/var/run/com.tavrel.kvq.ipc" (any user, mode 0777) and
// "/var/run/com.tavrel.kvq.ipcs" (root only: mode 0600, owned by the user that runs it), both
// under the root prefix, reads one record per connection, closes it, and keeps every record that
// decodes together with the socket it came in on and the peer's uid (SO_PEERCRED). It does
// nothing with the records: no product log, no threat list, no mail.
//
// Not for: production, where the scan server serves these sockets.
//
// Threads: one thread of its own accepts and reads (a connection that stalls holds it for at
// most the read time-out); every public function may be called from any thread. The record
// callback runs on the receiver's thread.
#pragma once

#include "clients/scanserver/notification_record.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tavrel::notification {

enum class ReceivingSocket { World, RootOnly };

struct ReceivedRecord {
    DecodedRecord record;
    ReceivingSocket socket = ReceivingSocket::World;
    uid_t peerUid = 0;
};

class NotificationReceiverStandIn {
  public:
    struct Options {
        // Records kept for takeRecords(); the oldest go first beyond it.
        std::size_t keptRecords = 4096;
        // How long one connection may take to deliver its record.
        std::chrono::milliseconds readTimeout{1000};
        // Called for each record kept, on the receiver's thread.
        std::function<void(const ReceivedRecord&)> onRecord;
    };

    // Binds both sockets (replacing stale socket files, refusing when another receiver listens)
    // and starts the thread. Throws std::runtime_error with the cause when a socket cannot be
    // made.
    explicit NotificationReceiverStandIn(Options options);
    NotificationReceiverStandIn() : NotificationReceiverStandIn(Options{}) {}
    // Stops the thread, closes and removes both sockets.
    ~NotificationReceiverStandIn();
    NotificationReceiverStandIn(const NotificationReceiverStandIn&) = delete;
    NotificationReceiverStandIn& operator=(const NotificationReceiverStandIn&) = delete;

    // Waits until at least `count` records are kept; true when they are.
    bool waitForRecords(std::size_t count, std::chrono::milliseconds timeout) const;
    // Hands over the kept records, oldest first, and forgets them.
    std::vector<ReceivedRecord> takeRecords();
    // Connections closed without a record: short, unknown type, bad pathLen.
    std::size_t refusedCount() const;
    // Records received in all, kept or not.
    std::size_t receivedCount() const;

  private:
    void serve();
    void handleConnection(int listening, ReceivingSocket socket);

    Options options_;
    int worldFd_ = -1;
    int rootFd_ = -1;
    int wakeFd_ = -1; // eventfd that ends the thread
    std::string worldPath_;
    std::string rootPath_;

    mutable std::mutex mutex_; // guards records_, refused_, received_
    mutable std::condition_variable changed_;
    std::deque<ReceivedRecord> records_;
    std::size_t refused_ = 0;
    std::size_t received_ = 0;

    std::thread thread_;
};

} // namespace tavrel::notification
