// ZTKNQXClient: the web protection service's client of the lookup daemon's job service. It starts
// reputation lookup jobs, fetches their results, and tells its delegate when the daemon announces
// that a job is done.
//
// The daemon's name, protocol, keys and notifications are its own (livelookup/daemon/
// nqx_protocol.h); this client adds none. It connects only to a daemon running as root, and hears
// announcements only from root or this process's own user: any local user can post a response
// notification, and a forged one would make the broker fetch (and so consume) an answer early.
//
// Not for: deciding what a lookup means (the connection proxy), nor waiting for an answer (the
// request broker does, with its pulse).
// Threads: the main thread only; its announcements are heard on the main run loop.
#pragma once

#include "foundation/distantobject/distant_object.h"
#include "foundation/logger/logger.h"
#include "platform/notify/distributed_center.h"
#include "platform/plist/value.h"

#include <cstdint>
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
    // than its 40 jobs at once, or an address it will not look up); without one, nobody serves
    // the name or the call failed.
    bool answered = false;
};

class ZTKNQXClient final : public TavrelDistantObject {
  public:
    // init: no delegate.
    ZTKNQXClient();
    // initWithDelegate: the delegate (not owned) must outlive the client or be cleared first.
    explicit ZTKNQXClient(ZTKNQXDClientProtocol* delegate);
    ~ZTKNQXClient() override;

    void setDelegate(ZTKNQXDClientProtocol* delegate) { delegate_ = delegate; }
    ZTKNQXDClientProtocol* delegate() const { return delegate_; }

    // startNqxQueryJobOfType:forAddress: (kNqxQueryTypeUrl or kNqxQueryTypeIp).
    NqxJobStart startNqxQueryJobOfTypeForAddress(std::int32_t queryType,
                                                 const std::string& address);
    // getNqxQueryJobResults: the lookup result dictionary, which the daemon gives out once;
    // nullopt when it has none (unknown, unfinished or fetched job; absent daemon; failed call).
    std::optional<pl::Dictionary> getNqxQueryJobResults(const std::string& jobId);

    // handleNotification: one response announcement.
    void handleNotification(const tavrel::notify::DistributedNotification& notification);

  private:
    ZTKNQXDClientProtocol* delegate_ = nullptr;
    LoggerReference logger_;
    tavrel::notify::DistributedNotificationCenter::Registration responseObservation_;
};

} // namespace tavrel::web
