/*
 * Collects records of blocked pages into short batches and announces each batch by a distributed
 * notification that carries a ticket instead of the records. A record waits in unsentEvents_ until
 * the timer fires, then its batch moves to eventCache_ under a new ticket, and a root process that
 * heard the ticket fetches the batch over IPC. Fetch calls pass through the protocol checker and
 * the Responder to blockEventsForTicket. The batches have no lock: the entry points check that
 * they run on the handler's own thread, the one that serves its run loop.
 */
#include "web/daemon/block_page_notification_handler.h"

#include "clients/web/block_event_protocol.h"
#include "foundation/categories/string_extensions.h"
#include "platform/ipc/protocol_checker.h"
#include "platform/notify/distributed_center.h"
#include "web/daemon/webd_log.h"

namespace tavrel::web {
namespace {

using log::Level;

// In a standard 36-character UUID this keeps the first four groups with their hyphens, 24
// characters, and one digit of the last group.
constexpr std::size_t kBlockEventIdLength = 25;
// Calls carry one ticket.
constexpr std::size_t kMaxBlockEventRequestFrame = 16 * 1024;

// The key constants are string views, which do not convert to std::string by themselves and do not
// promise the ending zero that c_str() gives the log calls.
std::string text(std::string_view view) {
    return std::string(view);
}

// The record as one line, in the order of its keys.
std::string describeRecord(const pl::Dictionary& record) {
    // Two entries come out as {a = "1"; b = "2"; }. Quotes inside a value are not escaped, so the
    // line is for reading, not for parsing.
    std::string line = "{";
    for (const auto& [key, value] : record) {
        line += key + " = \"" + value.stringOr("") + "\"; ";
    }
    line += "}";
    return line;
}

} // namespace

pl::Dictionary blockEventRecord(const ScanResults& results, const std::string& blockedSite,
                                const std::string& referringURL) {
    // Kind 0 is a content block; any other kind is recorded as a URL block.
    const bool content = results.kind == 0;
    pl::Dictionary record;
    record[text(kBlockEventDetectionTypeKey)] =
        pl::Value(text(content ? kBlockEventDetectionTypeContent : kBlockEventDetectionTypeURL));
    record[text(kBlockEventBlockedSiteKey)] = pl::Value(blockedSite);
    record[text(kBlockEventReferringURLKey)] = pl::Value(referringURL);
    // A missing threat name becomes empty text, since a std::string cannot be built from null.
    record[text(kBlockEventThreatNameKey)] =
        pl::Value(std::string(results.threat == nullptr ? "" : results.threat));
    // The rule number is stored as text and counts for URL blocks alone: rule 31 gives "31" for a
    // URL and "0" for content.
    record[text(kBlockEventRuleIDKey)] =
        pl::Value(std::to_string(content ? std::int64_t{0} : results.ruleId));
    record[text(kBlockEventActionKey)] = pl::Value(text(kBlockEventActionBlocked));
    record[text(kBlockEventIdSourceKey)] = pl::Value(text(kBlockEventIdSource));
    record[text(kBlockEventIDKey)] =
        pl::Value(NSStringExtensions::stringWithUUID().substr(0, kBlockEventIdLength));
    return record;
}

// The protocol checker's target: reaches the handler while it lives, so that the served
// connections keep no handler alive.
class HKBBlockPageNotificationHandler::Responder final : public ipc::DistantObject {
  public:
    // The handler passes itself in while still under construction, so nothing but its address may
    // be taken here.
    explicit Responder(HKBBlockPageNotificationHandler& handler) : handler_(&handler) {}
    // Called from the handler's destructor. Connections may still hold this object through the
    // protocol checker, and their later calls then get an empty answer.
    void forget() { handler_ = nullptr; }

    ipc::Argument invoke(const std::string& selector, ipc::Arguments arguments,
                         const ipc::CallContext& context) override {
        // The null test must come before any use of the handler. A wrong selector, a missing
        // argument, a refused caller and an unknown ticket all give the same empty answer, so the
        // caller cannot tell them apart.
        if (handler_ == nullptr || selector != kBlockEventsForTicketSelector || arguments.empty()) {
            return {};
        }
        const std::string ticket = arguments[0].value().stringOr("");
        if (std::optional<pl::Array> events =
                handler_->blockEventsForTicket(ticket, context.caller)) {
            return pl::Value(std::move(*events));
        }
        return {};
    }

  private:
    HKBBlockPageNotificationHandler* handler_;
};

HKBBlockPageNotificationHandler&
HKBBlockPageNotificationHandler::sharedBlockPageNotificationHandler() {
    // Never freed: proxies may report blocks until the process ends.
    static HKBBlockPageNotificationHandler* const shared = [] {
        // The first call ties the handler to the caller's run loop for good, so it must come from
        // the thread that runs that loop. If it throws, the static stays unset and the next call
        // tries again.
        RunLoop* loop = RunLoop::current();
        if (loop == nullptr) {
            throw std::logic_error("the block-event handler needs the main run loop");
        }
        return new HKBBlockPageNotificationHandler(*loop);
    }();
    return *shared;
}

std::string HKBBlockPageNotificationHandler::defaultServiceName() {
    return text(kWebBlockServiceName);
}

// Builds the serving chain, checker to responder to handler, but registers no name; that waits for
// vendService.
HKBBlockPageNotificationHandler::HKBBlockPageNotificationHandler(RunLoop& loop,
                                                                 std::string serviceName)
    : loop_(loop), serviceName_(std::move(serviceName)),
      connectionAuthenticator_(std::make_shared<KVQConnectionAuthenticator>()),
      responder_(std::make_shared<Responder>(*this)),
      eventRequestService_(
          std::make_shared<ipc::ProtocolChecker>(responder_, HKBEventRequestProtocol())) {}

HKBBlockPageNotificationHandler::~HKBBlockPageNotificationHandler() {
    // The server goes first so that no new calls are taken, then the responder is cut off for
    // connections that outlive it.
    server_.reset();
    responder_->forget();
}

void HKBBlockPageNotificationHandler::vendService() {
    affinity_.check();
    if (vendAttempted_) {
        return;
    }
    // Set before the attempt, so a failed registration is not tried again by a later call.
    vendAttempted_ = true;
    std::string error;
    server_ = ipc::Server::registerName(loop_, serviceName_, eventRequestService_,
                                        connectionAuthenticator_, &error);
    if (server_ == nullptr) {
        // Blocks are still announced; only their fetching is lost.
        webd_log(Level::Error, "cannot register %s: %s", serviceName_.c_str(), error.c_str());
        return;
    }
    server_->setMaxIncomingFrame(kMaxBlockEventRequestFrame);
}

void HKBBlockPageNotificationHandler::withdrawService() {
    affinity_.check();
    // Set even if nothing was vended, which makes withdrawal final: a later vendService does
    // nothing. Batching and announcing go on as before.
    vendAttempted_ = true;
    server_.reset();
}

void HKBBlockPageNotificationHandler::blockEventDidOccur(pl::Dictionary record) {
    affinity_.check();
    prepareAndPostEvent(std::move(record));
}

void HKBBlockPageNotificationHandler::prepareAndPostEvent(pl::Dictionary record) {
    // The array is absent after each batch has left, so the first record of the next batch creates
    // it.
    if (!unsentEvents_) {
        unsentEvents_.emplace();
    }
    // A full batch drops the newest record and keeps those already waiting. The dropped one
    // appears in the debug log and cannot be fetched later.
    if (unsentEvents_->size() >= kBlockEventBatchLimit) {
        webd_log(Level::Debug,
                 "More than %d events occured withing %f seconds, ignoring this event (%s)",
                 static_cast<int>(kBlockEventBatchLimit),
                 static_cast<double>(kBlockEventCoalesceInterval.count()),
                 describeRecord(record).c_str());
        return;
    }
    unsentEvents_->push_back(pl::Value(std::move(record)));
    // The first record of a batch starts the timer and later ones do not restart it, so a steady
    // stream of blocks cannot put off the announcement. Records at 0 and at half the interval
    // leave together when one interval has passed.
    if (!eventCoalesceTimer_.isArmed()) {
        eventCoalesceTimer_ =
            loop_.addTimer(kBlockEventCoalesceInterval, [this] { coalesceFireAction(); });
    }
}

void HKBBlockPageNotificationHandler::coalesceFireAction() {
    affinity_.check();
    // Disarms the timer so that the next record can start a new one.
    eventCoalesceTimer_.remove();
    if (!unsentEvents_ || unsentEvents_->empty()) {
        return;
    }
    const std::string ticket = NSStringExtensions::stringWithUUID();
    // Counted before the move below, which leaves the array without a dependable size.
    const std::size_t count = unsentEvents_->size();
    // The batch is stored before its ticket is announced, so a listener that asks at once finds
    // it. eventCache_ and ticketOrder_ must change together, as eviction finds its ticket through
    // the latter.
    eventCache_[ticket] = std::move(*unsentEvents_);
    ticketOrder_.push_back(ticket);
    unsentEvents_.reset();
    pl::Dictionary userInfo;
    userInfo[text(kWebBlockNotificationTicket)] = pl::Value(ticket);
    std::string error;
    // A failed post is logged and not repeated; the batch keeps its place in the cache until it is
    // evicted.
    if (!notify::DistributedNotificationCenter::defaultCenter().post(
            kWebBlockNotification, kWebBlockNotificationSender, userInfo, &error)) {
        webd_log(Level::Error, "cannot post %s: %s", text(kWebBlockNotification).c_str(),
                 error.c_str());
    }
    webd_log(Level::Debug, "Notification for %u events sent with ticket: %s",
             static_cast<unsigned>(count), ticket.c_str());
    // The oldest ticket goes: its batch has had the longest time to be fetched.
    if (ticketOrder_.size() == kBlockEventCacheLimit) {
        // The new ticket is already counted here, so one batch fewer than the limit remains: with
        // a limit of 3, the third ticket pushes out the first and two stay.
        const std::string oldest = ticketOrder_.front();
        webd_log(Level::Info, "Event Cache full. Removing ticket %s", oldest.c_str());
        eventCache_.erase(oldest);
        ticketOrder_.pop_front();
    }
}

std::optional<pl::Array>
HKBBlockPageNotificationHandler::blockEventsForTicket(const std::string& ticket,
                                                      const ipc::PeerCredentials& caller) {
    // The uid comes from the connection's peer credentials, not from the message, and is checked
    // before the ticket is looked up.
    if (caller.uid != 0) {
        webd_log(Level::Error, "block events refused to uid %u (pid %d)",
                 static_cast<unsigned>(caller.uid), static_cast<int>(caller.pid));
        return std::nullopt;
    }
    const auto found = eventCache_.find(ticket);
    if (found == eventCache_.end()) {
        webd_log(Level::Info, "There are no events for ticket %s", ticket.c_str());
        return std::nullopt;
    }
    webd_log(Level::Debug, "Retrieving %u events for ticket %s",
             static_cast<unsigned>(found->second.size()), ticket.c_str());
    // Returns a copy and leaves the batch cached, so the same ticket can be fetched again until it
    // is evicted.
    return found->second;
}

} // namespace tavrel::web
