// Test services standing in for the two services outside the scan server: the device-control
// service and the web-protection service's block events. Each vends its Distributed Objects
// service (the suite's connection authenticator, a protocol checker of its protocol) on a thread
// of its own, stores event batches under UUID tickets and announces each ticket with its
// distributed notification. The web service gathers blocks for a while after the first (at most
// 20 waiting) and keeps at most 20 tickets, dropping the one whose text sorts first without case.
// Test code.
#pragma once

#include "clients/scanserver/device_control_client.h"
#include "clients/web/block_event_client.h"
#include "foundation/categories/string_extensions.h"
#include "foundation/distantobject/connection_authenticator.h"
#include "platform/ipc/protocol_checker.h"
#include "platform/ipc/server.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/run_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <strings.h>
#include <thread>

namespace tavrel::relays::testing {

// A run loop on a thread of its own; work reaches it through run().
class ServiceThread {
  public:
    ServiceThread() {
        std::promise<RunLoop*> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, &started] {
            RunLoop loop;
            started.set_value(&loop);
            while (!stopping_) {
                loop.runFor(std::chrono::milliseconds(50));
            }
            // Whatever the services left on this loop goes with it.
            cleanUp_();
        });
        loop_ = ready.get();
    }
    ~ServiceThread() {
        stopping_ = true;
        thread_.join();
    }
    // Runs `task` on the service thread and waits for it.
    void run(std::function<void()> task) {
        std::promise<void> done;
        loop_->post([&] {
            task();
            done.set_value();
        });
        done.get_future().wait();
    }
    RunLoop& loop() { return *loop_; }
    void setCleanUp(std::function<void()> cleanUp) { cleanUp_ = std::move(cleanUp); }

  private:
    std::atomic<bool> stopping_{false};
    RunLoop* loop_ = nullptr;
    std::function<void()> cleanUp_ = [] {};
    std::thread thread_;
};

// The ticket store both services share: eventsForTicket: and blockEventsForTicket: answer a copy
// of a stored batch, or nil.
class TicketResponder final : public ipc::DistantObject {
  public:
    explicit TicketResponder(std::string selector) : selector_(std::move(selector)) {}
    ipc::Argument invoke(const std::string& selector, ipc::Arguments arguments,
                         const ipc::CallContext&) override {
        if (selector != selector_ || arguments.empty() || !arguments[0].value().isString()) {
            return {};
        }
        std::lock_guard lock(mutex_);
        auto found = tickets_.find(*arguments[0].value().ifString());
        if (found == tickets_.end()) {
            return {};
        }
        ++fetches_;
        return pl::Value(found->second);
    }
    // Stores a batch; keeps at most `limit` tickets, dropping the first in case-insensitive order.
    std::string store(pl::Array events, std::size_t limit) {
        std::lock_guard lock(mutex_);
        std::string ticket = NSStringExtensions::stringWithUUID();
        tickets_[ticket] = std::move(events);
        if (tickets_.size() >= limit) {
            auto first = std::min_element(tickets_.begin(), tickets_.end(), [](auto& a, auto& b) {
                return ::strcasecmp(a.first.c_str(), b.first.c_str()) < 0;
            });
            tickets_.erase(first);
        }
        return ticket;
    }
    int fetches() {
        std::lock_guard lock(mutex_);
        return fetches_;
    }

  private:
    std::string selector_;
    std::mutex mutex_;
    std::map<std::string, pl::Array> tickets_;
    int fetches_ = 0;
};

class EventTestService {
  public:
    EventTestService(std::string_view serviceName, const ipc::Protocol& protocol,
                     std::string selector)
        : responder_(std::make_shared<TicketResponder>(std::move(selector))) {
        thread_.run([&] {
            server_ = ipc::Server::registerName(
                thread_.loop(), serviceName,
                std::make_shared<ipc::ProtocolChecker>(responder_, protocol), authenticator_);
            poster_ = std::make_unique<notify::DistributedNotificationCenter>(thread_.loop());
        });
        thread_.setCleanUp([this] {
            gather_ = Timer();
            server_.reset();
            poster_.reset();
        });
    }
    bool isVending() const { return server_ != nullptr; }
    TicketResponder& responder() { return *responder_; }
    ServiceThread& thread() { return thread_; }

  protected:
    std::shared_ptr<TicketResponder> responder_;
    std::shared_ptr<KVQConnectionAuthenticator> authenticator_ =
        std::make_shared<KVQConnectionAuthenticator>();
    std::unique_ptr<ipc::Server> server_;
    // Posts only: a centre without observers has no socket of its own. Any thread.
    std::unique_ptr<notify::DistributedNotificationCenter> poster_;
    Timer gather_;
    ServiceThread thread_;
};

class DeviceControlTestService final : public EventTestService {
  public:
    DeviceControlTestService()
        : EventTestService(kDeviceControlServiceName, DCEventRequestProtocol(),
                           "eventsForTicket:") {}
    // Stores the batch and announces its ticket.
    std::string announce(pl::Array events) {
        std::string ticket = responder_->store(std::move(events), SIZE_MAX);
        poster_->post(kDeviceControlEventNotification, kDeviceControlNotificationSender,
                      {{std::string(kDeviceControlNotificationTicket), pl::Value(ticket)}});
        return ticket;
    }
};

class WebBlockTestService final : public EventTestService {
  public:
    static constexpr std::size_t kMaxWaitingEvents = 20;
    static constexpr std::size_t kMaxTickets = 20;

    explicit WebBlockTestService(std::chrono::milliseconds gatherFor = std::chrono::seconds(5))
        : EventTestService(kWebBlockServiceName, HKBEventRequestProtocol(),
                           "blockEventsForTicket:"),
          gatherFor_(gatherFor) {}
    ~WebBlockTestService() {
        thread_.run([this] { gather_ = Timer(); });
    }

    // One blocked access: waits with the others until the gathering time after the first ends.
    void block(pl::Dictionary event) {
        thread_.run([&] {
            if (waiting_.size() >= kMaxWaitingEvents) {
                return;
            }
            waiting_.push_back(pl::Value(std::move(event)));
            if (waiting_.size() == 1) {
                gather_ = thread_.loop().addTimer(gatherFor_, [this] { announceWaiting(); });
            }
        });
    }

  private:
    void announceWaiting() {
        std::string ticket = responder_->store(std::move(waiting_), kMaxTickets);
        waiting_.clear();
        poster_->post(kWebBlockNotification, kWebBlockNotificationSender,
                      {{std::string(kWebBlockNotificationTicket), pl::Value(ticket)}});
    }

    std::chrono::milliseconds gatherFor_;
    pl::Array waiting_; // service thread only
};

// A block event record as the web-protection service makes it.
inline pl::Dictionary blockRecord(const std::string& detectionType, const std::string& threatName,
                                  const std::string& site) {
    return {{"detectionType", pl::Value(detectionType)},
            {"threatName", pl::Value(threatName)},
            {"blockedSite", pl::Value(site)},
            {"referringURL", pl::Value("http://referrer.example/")},
            {"ruleID", pl::Value("0")},
            {"action", pl::Value("blocked")},
            {"idSource", pl::Value("KVQMWOSX")},
            {"ID", pl::Value(NSStringExtensions::stringWithUUID().substr(0, 25))}};
}

} // namespace tavrel::relays::testing
