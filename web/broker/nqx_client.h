// ZTKNQXClient: the web protection service's client of the lookup daemon's job service. It starts
// reputation lookup jobs, fetches their results, and tells its delegate when the daemon announces
// that a job is done.
//
// The daemon's name, protocol, keys and notifications are its own (livelookup/daemon/
// nqx_protocol.h); this client adds none. It connects only to a daemon running as root, and hears
// announcements only from root or this process's own user: any local user can post a response
// notification, and a forged one would make the broker fetch (and so consume) an answer early.
//
// Both calls are sent without waiting: the daemon's answers come later on the calling thread's run
// loop, so that a stopped or slow daemon never holds the thread that carries every connection.
//
// Not for: deciding what a lookup means (the connection proxy), nor waiting for an answer (the
// request broker does, with its pulse).
// Threads: the main thread only; its announcements and answers are heard on the main run loop,
// never inside a call of the client's.
#pragma once

#include "foundation/distantobject/distant_object.h"
#include "foundation/logger/logger.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavrel::web {

class ZTKNQXClient;

// What the client tells of the daemon's announcements.
class ZTKNQXDClientProtocol {
  public:
    // nqxClientReceivedNotification:forJob:
    virtual void nqxClientReceivedNotificationForJob(ZTKNQXClient& client,
                                                     const std::string& jobId) = 0;

  protected:
    ~ZTKNQXDClientProtocol() = default;
};

// How a request to start a job ended.
struct NqxJobStart {
    std::optional<std::string> jobId; // the job's id when one was started
    // The daemon answered (nil included): a missing job id with an answer is a refusal (more
    // than its 40 jobs at once, or an address it will not look up); without one, the call
    // failed (no answer within the time-out, the daemon went).
    bool answered = false;
};
using NqxJobStartCompletion = std::function<void(NqxJobStart)>;
// The lookup result dictionary, or nullopt when the daemon had none (unknown, unfinished or
// fetched job) or the call failed.
using NqxJobResultsCompletion = std::function<void(std::optional<pl::Dictionary>)>;

class ZTKNQXClient final : public TavrelDistantObject {
  public:
    // init: no delegate.
    ZTKNQXClient();
    // initWithDelegate: the delegate (not owned) must outlive the client or be cleared first.
    explicit ZTKNQXClient(ZTKNQXDClientProtocol* delegate);
    ~ZTKNQXClient() override;

    void setDelegate(ZTKNQXDClientProtocol* delegate) { delegate_ = delegate; }
    ZTKNQXDClientProtocol* delegate() const { return delegate_; }

    // startNqxQueryJobOfType:forAddress: (kNqxQueryTypeUrl or kNqxQueryTypeIp). True when the
    // request went out: `answered` runs later, once, on this thread's run loop. False when
    // nobody serves the name or sending failed; `answered` then never runs.
    bool startNqxQueryJobOfTypeForAddress(std::int32_t queryType, const std::string& address,
                                          NqxJobStartCompletion answered);
    // getNqxQueryJobResults: asks for the job's result, which the daemon gives out once. True
    // and false as for a start.
    bool getNqxQueryJobResults(const std::string& jobId, NqxJobResultsCompletion answered);

    // handleNotification: one response announcement.
    void handleNotification(const tavrel::notify::DistributedNotification& notification);

  private:
    ZTKNQXDClientProtocol* delegate_ = nullptr;
    LoggerReference logger_;
    tavrel::notify::DistributedNotificationCenter::Registration responseObservation_;
};

} // namespace tavrel::web
