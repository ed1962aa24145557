/*
 * Relays one browser connection to its server through a web-filter engine and ends it when the
 * engine throws, a stream fails or traffic stalls too long. The local node is built around the
 * client's socket first; the run methods add the remote node, register the proxy for engine
 * callbacks and open both nodes. Lookups and scans the engine asks for pass the daemon's decisions
 * and then the broker, whose token is held against the engine's own until the answer is delivered.
 * Failure comes in stages: failed_ stops further guarded engine calls at once, the streams are
 * dropped on a later run-loop pass, and valid_ falls when neither node has a stream left.
 */
#include "web/proxy/ztk_proxy.h"

#include "clients/livelookup/nqx_protocol.h"
#include "clients/scand/scan_protocol.h"
#include "foundation/logger/logger.h"
#include "platform/runloop/run_loop.h"
#include "platform/text/hex_digit.h"
#include "web/addresses/socket_address_data.h"
#include "web/proxy/block_page_texts.h"
#include "web/pump/pump_constants.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <limits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::web {

namespace {

constexpr const char* kNewEngineText = "Exception on newZTKWebEngine";
constexpr const char* kSetAddressText = "Exception on webEngine->setAddress";
constexpr const char* kRegisterText = "Exception on webEngine->registerCallback";
constexpr const char* kScanResultText = "Exception on webEngine->scan_result";
// The engine keeps its own maximum content scan size.
constexpr std::uint64_t kKeepScanSizeLimit = 0;
constexpr const char* kRiskLevelHigh = "h";

// Shared by every proxy in the process. The time-out is read again at each check, so a change also
// reaches running connections, while the mark is read when a remote stream pair is created and
// leaves existing connections as they are.
Clock::Duration gOutstandingTimeout = kZTKProxyOutstandingTimeout;
std::uint32_t gConnectionMark = 0;

// The later of two moments a node noted; nullopt when neither.
std::optional<Clock::TimePoint> later(std::optional<Clock::TimePoint> a,
                                      std::optional<Clock::TimePoint> b) {
    if (!a || !b) {
        return a ? a : b;
    }
    return std::max(*a, *b);
}

// "address:port" of a socket's peer; "?" when unknown.
std::string peerText(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // A negative descriptor stands for a connection without a local node, as connectionText()
    // passes it.
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return "?";
    }
    char address[INET6_ADDRSTRLEN] = "?";
    std::uint16_t port = 0;
    if (peer.ss_family == AF_INET) {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&peer);
        ::inet_ntop(AF_INET, &ipv4->sin_addr, address, sizeof address);
        port = ntohs(ipv4->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        ::inet_ntop(AF_INET6, &ipv6->sin6_addr, address, sizeof address);
        port = ntohs(ipv6->sin6_port);
    } else {
        // Other families, such as Unix domain sockets, have no address and port to print.
        return "local";
    }
    return std::string(address) + ":" + std::to_string(port);
}

// On Linux the first thread of a process has a thread id equal to the process id.
bool onMainThread() {
    return gettid() == getpid();
}

// A number as its integer value, also from its text (leading digits, as an integer value of a
// string reads); 0 when absent or neither.
std::int64_t integerValue(const pl::Value* value) {
    if (value == nullptr) {
        return 0;
    }
    if (const std::optional<std::int64_t> integer = value->ifInteger()) {
        return *integer;
    }
    if (const std::optional<double> real = value->ifReal()) {
        // The cast drops the fraction towards zero, so 7.9 reads as 7.
        return static_cast<std::int64_t>(*real);
    }
    if (const std::optional<bool> boolean = value->ifBool()) {
        return *boolean ? 1 : 0;
    }
    if (const std::string* text = value->ifString()) {
        // Parsing stops at the first character that is not a digit: "12ab" gives 12 and "ab" gives
        // 0. Text beyond the 64-bit range gives the nearest limit.
        return std::strtoll(text->c_str(), nullptr, 10);
    }
    return 0;
}

// A rule id: the leading hexadecimal digits of the text ("0x" allowed), saturating at the
// 32-bit maximum; 0 when absent or without a hexadecimal digit.
std::int64_t hexadecimalRuleId(const pl::Value* value) {
    const std::string* text = value == nullptr ? nullptr : value->ifString();
    if (text == nullptr) {
        return 0;
    }
    std::size_t position = text->find_first_not_of(" \t\n");
    if (position == std::string::npos) {
        return 0;
    }
    // compare() clips its range to the end of the text, so a lone "0" does not match the prefix
    // and is read as a digit below.
    if (text->compare(position, 2, "0x") == 0 || text->compare(position, 2, "0X") == 0) {
        position += 2;
    }
    std::uint64_t id = 0;
    for (; position < text->size(); ++position) {
        const char digit = (*text)[position];
        const int nibble = hexDigitValue(digit);
        if (nibble < 0) {
            break;
        }
        // Clamping at each digit keeps the 64-bit product from overflowing, however long the text
        // is, because id is at most 32 bits wide before it is multiplied. "1F" gives 1 * 16 + 15 =
        // 31; "100000000" reaches 2^32 at its ninth digit and is held at 4294967295, where further
        // digits leave it.
        id = std::min<std::uint64_t>(id * 16 + static_cast<std::uint64_t>(nibble),
                                     std::numeric_limits<std::uint32_t>::max());
    }
    return static_cast<std::int64_t>(id);
}

// The pointer is borrowed from the dictionary's own string, so it must be used while the
// dictionary is alive and unchanged. An absent or non-text entry gives an empty literal, so
// callers get no null.
const char* textOrEmpty(const pl::Value* dictionary, const char* key) {
    const pl::Value* value = dictionary == nullptr ? nullptr : dictionary->find(key);
    const std::string* text = value == nullptr ? nullptr : value->ifString();
    return text == nullptr ? "" : text->c_str();
}

// Accepting a null dictionary lets the result handlers read a null answer as one with no entries,
// which integerValue() then turns into 0.
const pl::Value* entry(const pl::Value* dictionary, const char* key) {
    return dictionary == nullptr ? nullptr : dictionary->find(key);
}

} // namespace

ZTKProxyEngineFactory ZTKProxyWebEngineFactory() {
    return [] { return ZTK::newWebEngine(); };
}

void ZTKProxy::setOutstandingTimeout(Clock::Duration timeout) {
    gOutstandingTimeout = timeout;
}

Clock::Duration ZTKProxy::outstandingTimeout() {
    return gOutstandingTimeout;
}

void ZTKProxy::setConnectionMark(std::uint32_t mark) {
    gConnectionMark = mark;
}

std::shared_ptr<ZTKProxy> ZTKProxy::initWithLocalConnectionHandle(int socket,
                                                                  ProxyRequestBroker& broker,
                                                                  ProxyDaemonDecisions& decisions,
                                                                  ZTKProxyEngineFactory engine) {
    std::shared_ptr<ZTKProxy> proxy(new ZTKProxy(broker, decisions, std::move(engine)));
    // The node is made once a shared_ptr owns the proxy, not in the constructor: a change in the
    // stream count uses weak_from_this(), which would still be empty there.
    proxy->createLocalNode(socket);
    return proxy;
}

ZTKProxy::ZTKProxy(ProxyRequestBroker& broker, ProxyDaemonDecisions& decisions,
                   ZTKProxyEngineFactory engine)
    : broker_(broker), decisions_(decisions), engine_(std::move(engine)) {}

void ZTKProxy::createLocalNode(int socket) {
    try {
        webFilter_ = engine_();
    } catch (...) {
        tavrellogger_log(log::Level::Error, kNewEngineText);
        webFilter_.reset();
    }
    // A factory that throws and one that returns null end the same way. No node will take over the
    // socket, so it is closed here, and the proxy stays without nodes; a later run call returns at
    // its own check for the engine.
    if (webFilter_ == nullptr) {
        if (socket >= 0) {
            ::close(socket);
        }
        return;
    }
    nodes_.setLocalNode(ZTKNode::initWithNativeSocketHandle(
        socket, ZTKFilterStream::clientFilterStreamWithWebEngine(webFilter_.get(), this)));
    if (ZTKNode* node = nodes_.localNode()) {
        node->setTypeId("localNode");
        observeStreamCount(*node);
    }
}

// The order matters. The timer goes first, then the observers, which hold a bare pointer to this
// proxy and must not be called while the nodes let go of their streams. The nodes go before the
// engine because their filter streams were given a bare pointer to it.
ZTKProxy::~ZTKProxy() {
    timeOut_.remove();
    for (ZTKNode* node : {nodes_.localNode(), nodes_.remoteNode()}) {
        if (node != nullptr) {
            node->setConnectionStreamCountObserver(nullptr);
        }
    }
    nodes_.releaseNodes();
    filterRequestTokenDictionary_.clear();
    webFilter_.reset();
}

void ZTKProxy::runUsingRemotePointInfo(const pl::Value& info) {
    const std::string address = entry(&info, kRemotePointAddressKey) == nullptr
                                    ? std::string()
                                    : entry(&info, kRemotePointAddressKey)->stringOr("");
    const std::int64_t port = integerValue(entry(&info, kRemotePointPortKey));
    // Checked before the narrowing cast, which would otherwise wrap: 65616 would become port 80.
    // An absent port reads as 0 and passes this check.
    if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) {
        tavrellogger_log(log::Level::Warning, "Unable to connect to " + address + ": port " +
                                                  std::to_string(port) + " is out of range");
        return;
    }
    if (onMainThread()) {
        runUsingRemotePointAddressAndPort(address, static_cast<std::uint16_t>(port));
        return;
    }
    // The task holds a strong reference, so the proxy outlives the wait for the main loop, and it
    // carries its own address and port because info may be gone by then.
    RunLoop::main().post([self = shared_from_this(), address, port] {
        self->runUsingRemotePointAddressAndPort(address, static_cast<std::uint16_t>(port));
    });
}

void ZTKProxy::runUsingRemotePointAddressAndPort(const std::string& address, std::uint16_t port) {
    affinity_.check();
    // A second call is ignored once a remote node exists, as is a call after a failure, so the
    // engine is set up for one destination.
    if (nodes_.remoteNode() != nullptr || address.empty() || webFilter_ == nullptr || failed_) {
        return;
    }
    SocketStreamPair pair = createStreamPairToHost(address, port, gConnectionMark);
    if (!pair.input || !pair.output) {
        return;
    }
    nodes_.setRemoteNode(ZTKNode::initWithInputStreamAndOutputStream(
        std::move(pair.input), std::move(pair.output),
        ZTKFilterStream::serverFilterStreamWithWebEngine(webFilter_.get(), this)));
    ZTKNode* remote = nodes_.remoteNode();
    if (remote == nullptr) {
        return;
    }
    remote->setTypeId("remoteNode");
    remoteText_ = address + ":" + std::to_string(port);
    // Kept beyond this method: nqxUrlLookup() also uses it to decline URL lookups unless private
    // ones are wanted.
    isPrivateIP_ = ZTKSocketAddressData::isPrivateIPv4Address(address);
    // A private destination's address is not looked up.
    const unsigned requests = isPrivateIP_ ? ZTK::kEngineRequestsAll & ~ZTK::kEngineRequestIPLookup
                                           : ZTK::kEngineRequestsAll;
    // The address is set before the callbacks are registered, and a failure of the first skips the
    // second. Either failure has already set the end of the connection in motion through
    // connectionFailed(), which is why the nodes are then left unopened.
    const bool registered =
        guardedEngineCall(kSetAddressText, [&] { webFilter_->setAddress(address); }) &&
        guardedEngineCall(kRegisterText,
                          [&] { webFilter_->setCallbacks(*this, requests, kKeepScanSizeLimit); });
    observeStreamCount(*remote);
    if (!registered) {
        return;
    }
    if (ZTKNode* local = nodes_.localNode()) {
        local->open();
    }
    remote->open();
    watchForTimeOut();
}

// Sets the starting moment from which silence is measured until a first byte moves, then arms the
// timer with the shorter of the two time-outs. The timer holds a weak reference so that it does
// not keep the proxy alive. Without a run loop on this thread no time-out is watched.
void ZTKProxy::watchForTimeOut() {
    RunLoop* loop = RunLoop::current();
    if (loop == nullptr) {
        return;
    }
    started_ = loop->now();
    std::weak_ptr<ZTKProxy> weak = weak_from_this();
    timeOut_ = loop->addTimer(
        std::min<Clock::Duration>(kZTKProxyAbandonedTimeout, gOutstandingTimeout), [weak] {
            if (const std::shared_ptr<ZTKProxy> self = weak.lock()) {
                self->checkForTimeOut();
            }
        });
}

// Names what the connection is waiting for, or returns null when it is merely idle. Undelivered
// bytes come first, then a browser that has not spoken, then a request newer than the last answer.
// If the browser last sent at 10 s and the server at 8 s, the request is waiting; with the server
// at 12 s, or also at 10 s, nothing is outstanding.
const char* ZTKProxy::outstandingReason() {
    ZTKNode* local = nodes_.localNode();
    ZTKNode* remote = nodes_.remoteNode();
    if (local == nullptr || remote == nullptr) {
        return nullptr;
    }
    if ((local->outputStream() && local->holdsBytesForPeer()) ||
        (remote->outputStream() && remote->holdsBytesForPeer())) {
        return "bytes waited for a peer that took none";
    }
    const std::optional<Clock::TimePoint> asked = local->lastReceived();
    const std::optional<Clock::TimePoint> answered = remote->lastReceived();
    if (!asked) {
        return local->inputStream() ? "the browser sent nothing" : nullptr;
    }
    if (!answered || *answered < *asked) {
        return "the browser's request waited for the server";
    }
    return nullptr;
}

void ZTKProxy::checkForTimeOut() {
    affinity_.check();
    if (failed_ || !valid_) {
        return;
    }
    const Clock::TimePoint now = RunLoop::current()->now();
    // A lookup or scan in flight is the engine's own hold; the broker ends it in seconds.
    const char* reason = filterRequestTokenDictionary_.empty() ? outstandingReason() : nullptr;
    // Starting from started_ guarantees a value for the dereferences below, since
    // watchForTimeOut() sets it before it adds the timer.
    std::optional<Clock::TimePoint> moved = started_;
    for (const ZTKNode* node : {nodes_.localNode(), nodes_.remoteNode()}) {
        if (node != nullptr) {
            moved = later(moved, later(node->lastReceived(), node->lastSent()));
        }
    }
    // Also checked while nothing is outstanding, for a browser that goes meanwhile.
    const Clock::Duration abandonedTimeout =
        std::min<Clock::Duration>(kZTKProxyAbandonedTimeout, gOutstandingTimeout);
    const ZTKNode* local = nodes_.localNode();
    const ZTKNode* remote = nodes_.remoteNode();
    // A browser that finished sending while it waits is gone, as one whose end was read: a
    // server that takes nothing leaves its bytes unread, and its close with them.
    const bool abandoned =
        local != nullptr && remote != nullptr &&
        (!local->inputStream() || local->peerFailed() || local->peerFinishedSending()) &&
        remote->connectionStreamCount() != 0;
    Clock::Duration limit = gOutstandingTimeout;
    // Overrides the reason found above, and also the null left by a lookup in flight, so a pending
    // answer does not hold a connection whose browser has gone.
    if (abandoned) {
        reason = "the browser had gone";
        limit = abandonedTimeout;
    }
    // Counted from the last byte in either direction, so traffic on one side postpones the end for
    // both.
    const Clock::TimePoint deadline = *moved + limit;
    if (reason == nullptr || now < deadline) {
        // Looked at again within the abandoned time-out even while a request waits minutes for
        // its server: the browser may go meanwhile, and its going arms nothing (a reset that
        // meets a socket not being read is seen only by looking).
        const Clock::TimePoint quietEnough = *moved + abandonedTimeout;
        // With limits of, say, 300 s and 60 s and the last byte at 0 s, a waiting request checked
        // at 60 s is looked at again at 120 s, and one checked at 280 s at 300 s, its deadline.
        // With nothing outstanding and the last byte at 50 s, a check at 60 s is followed by one
        // at 110 s.
        timeOut_.setFireTime(reason != nullptr   ? std::min(deadline, now + abandonedTimeout)
                             : quietEnough > now ? quietEnough
                                                 : now + abandonedTimeout);
        return;
    }
    // Logged before the connection is failed, because connectionText() finds the peer through the
    // local streams, which connectionFailed() leads to being dropped.
    tavrellogger_log(
        log::Level::Notice,
        connectionText() + " closed: no byte either way for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - *moved).count()) +
            " s while " + reason);
    connectionFailed();
}

std::string ZTKProxy::connectionText() const {
    const ZTKNode* local = nodes_.localNode();
    // The output stream serves when the input stream is gone, so a half-closed connection can
    // still show its peer.
    const int fd = local == nullptr
                       ? -1
                       : ZTKNode::nativeSocketConnectionForStream(
                             local->inputStream()
                                 ? static_cast<const SocketStream*>(local->inputStream().get())
                                 : local->outputStream().get());
    char text[64];
    std::snprintf(text, sizeof text, "<ZTKProxy: %p> ", static_cast<const void*>(this));
    return text + peerText(fd) + " -> " + remoteText_;
}

// The proxy does no relaying of its own: input activity asks the node pair to feed an output
// stream, and output activity below asks it to feed a filter. The stream is passed along to tell
// which one was active.
void ZTKProxy::inputActivityDidOccurOnFilterStream(ZTKFilterStream& stream) {
    nodes_.handleActionForFilterStream(ZTKNodePair::Action::FeedOutputStream, stream);
}

void ZTKProxy::outputActivityDidOccurOnFilterStream(ZTKFilterStream& stream) {
    nodes_.handleActionForFilterStream(ZTKNodePair::Action::FeedFilter, stream);
}

void ZTKProxy::filterStreamDidFail(ZTKFilterStream&) {
    connectionFailed();
}

// Keeps engine exceptions from reaching the run loop or the nodes by turning them into a failed
// connection. False means that the call threw or, after an earlier failure, was not made at all,
// so callers must stop there.
template <typename Call> bool ZTKProxy::guardedEngineCall(const char* text, Call call) {
    if (failed_) {
        return false;
    }
    try {
        call();
        return true;
    } catch (...) {
        tavrellogger_log(log::Level::Error, text);
        connectionFailed();
        return false;
    }
}

void ZTKProxy::connectionFailed() {
    if (failed_) {
        return;
    }
    // Set before anything is scheduled, so repeated failures schedule one ending and guarded
    // engine calls stop even while the streams still exist.
    failed_ = true;
    // Called inside the nodes' work or an engine call: the streams go at the next pass.
    RunLoop* loop = RunLoop::current();
    std::weak_ptr<ZTKProxy> weak = weak_from_this();
    // If there is no loop, or it refuses the task, the connection is ended on the spot instead of
    // being left open.
    if (loop == nullptr || !loop->post([weak] {
            if (const std::shared_ptr<ZTKProxy> self = weak.lock()) {
                self->endConnection();
            }
        })) {
        endConnection();
    }
}

void ZTKProxy::endConnection() {
    // Tokens are forgotten before the requests are cancelled, so an answer that still arrives
    // finds no entry and is ignored.
    filterRequestTokenDictionary_.clear();
    broker_.cancelRequestsOfSender(*this);
    for (ZTKNode* node : {nodes_.localNode(), nodes_.remoteNode()}) {
        if (node != nullptr) {
            node->setInputStream(nullptr);
            node->setOutputStream(nullptr);
        }
    }
    // Without a remote node the counts may never have moved.
    streamCountChanged();
}

void ZTKProxy::observeStreamCount(ZTKNode& node) {
    // The observer captures a bare pointer, which is why the destructor takes it off both nodes
    // before releasing them.
    node.setConnectionStreamCountObserver([this](ZTKNode&) { streamCountChanged(); });
}

// Declares the proxy invalid once, when no existing node has a stream left; a missing node does
// not hold it open. Repeated calls return at the valid_ check, so endConnection() may call this
// after the observers already have.
void ZTKProxy::streamCountChanged() {
    affinity_.check();
    if (!valid_) {
        return;
    }
    for (const ZTKNode* node : {nodes_.localNode(), nodes_.remoteNode()}) {
        if (node != nullptr && node->connectionStreamCount() != 0) {
            return;
        }
    }
    valid_ = false;
    // The daemon drops the proxy when it hears this: never inside the nodes' own calls.
    std::weak_ptr<ZTKProxy> weak = weak_from_this();
    // The weak reference covers a proxy dropped before the task runs. Inside the observer the
    // locked reference keeps the proxy alive even if the daemon drops its own.
    auto notify = [weak] {
        if (const std::shared_ptr<ZTKProxy> self = weak.lock()) {
            if (self->validityObserver_) {
                self->validityObserver_(*self);
            }
        }
    };
    RunLoop* loop = RunLoop::current();
    if (loop == nullptr || !loop->post(notify)) {
        notify();
    }
}

bool ZTKProxy::nqxUrlLookup(std::uint32_t token, const char* url, bool lookUpPrivate) {
    affinity_.check();
    // False here means that no request was started, so no token is recorded for the engine's
    // request.
    if (isPrivateIP_ && !lookUpPrivate) {
        return false;
    }
    return ZTKProxyNQXLookup(token, url, kNqxQueryTypeUrl);
}

bool ZTKProxy::nqxIPLookup(std::uint32_t token, const char* address) {
    affinity_.check();
    return ZTKProxyNQXLookup(token, address, kNqxQueryTypeIp);
}

bool ZTKProxy::didBlock(const ScanResults& results, const char* blockedUrl,
                        const char* referringUrl) {
    affinity_.check();
    // A std::exception while reporting costs the event and no more: it is logged, and the engine
    // is still told true.
    try {
        decisions_.blockEventDidOccur(results, blockedUrl == nullptr ? "" : blockedUrl,
                                      referringUrl == nullptr ? "" : referringUrl);
    } catch (const std::exception& error) {
        tavrellogger_log(log::Level::Error, std::string("Block event lost: ") + error.what());
    }
    return true;
}

std::size_t ZTKProxy::translate(char* buffer, std::size_t capacity, const char* languages,
                                const char* key) {
    return blockPageText(buffer, capacity, languages, key);
}

std::size_t ZTKProxy::blockPageText(char* buffer, std::size_t capacity, const char* languages,
                                    const char* key) {
    // A null key or a failed translation gives 0, while missing languages are passed on as empty
    // text.
    if (key == nullptr) {
        return 0;
    }
    try {
        return copyTranslation(
            BlockPageTexts::shared().translate(languages == nullptr ? "" : languages, key), buffer,
            capacity);
    } catch (const std::exception&) {
        return 0;
    }
}

// The engine calls these from inside its own calls: nothing may leave them as an exception.
bool ZTKProxy::ZTKProxyNQXLookup(std::uint32_t token, const char* text, std::int32_t queryType) {
    if (text == nullptr || failed_) {
        return false;
    }
    try {
        std::string address(text);
        if (!decisions_.shouldCheckReputationForAddress(address)) {
            return false;
        }
        const std::optional<std::string> filterToken = broker_.requestNQXLookup(
            FilterLookupRequest{queryType, std::move(address)}, shared_from_this());
        if (!filterToken) {
            return false;
        }
        // The broker must answer after its request call has returned: an answer arriving before
        // this line would find no entry and be dropped by the result handlers.
        filterRequestTokenDictionary_[*filterToken] = token;
        return true;
    } catch (const std::exception& error) {
        tavrellogger_log(log::Level::Error, error.what());
        return false;
    }
}

bool ZTKProxy::scanContent(std::uint32_t token, const char* bytes, std::uint64_t count,
                           const char* url) {
    affinity_.check();
    // Null bytes are accepted with a count of zero, so an empty body can still be submitted for
    // scanning.
    if (url == nullptr || failed_ || (bytes == nullptr && count != 0)) {
        return false;
    }
    try {
        std::string address(url);
        if (!decisions_.shouldScanWebContentForAddress(address)) {
            return false;
        }
        const auto* first = reinterpret_cast<const std::uint8_t*>(bytes);
        const std::optional<std::string> filterToken = broker_.requestWebContentScan(
            FilterScanRequest{pl::Data(first, first + count), std::move(address)},
            shared_from_this());
        if (!filterToken) {
            return false;
        }
        filterRequestTokenDictionary_[*filterToken] = token;
        return true;
    } catch (const std::exception& error) {
        tavrellogger_log(log::Level::Error, error.what());
        return false;
    }
}

void ZTKProxy::filterRequestBrokerDidReceiveScanResultForRequestToken(ProxyRequestBroker& broker,
                                                                      const pl::Value* result,
                                                                      const std::string& token) {
    affinity_.check();
    // Drops answers from another broker and those whose token is gone, either delivered already or
    // cleared when the connection ended. deliver() depends on this check, since it uses the entry
    // it looks up without testing it.
    if (&broker != &broker_ || !filterRequestTokenDictionary_.contains(token)) {
        return;
    }
    const pl::Value* threat = entry(result, scand::kScanThreatKey);
    const std::string* threatText = threat == nullptr ? nullptr : threat->ifString();
    ScanResults results{};
    results.kind = ZTK::kScanKindContent;
    // Just the threat code blocks. An absent or unreadable code is read as 0 before the
    // comparison.
    results.allowed =
        integerValue(entry(result, scand::kScanResultKey)) != scand::kScanResultThreat;
    // Borrowed from the answer, so the results are good for the duration of the deliver() call and
    // must not be kept.
    results.threat = threatText == nullptr ? nullptr : threatText->c_str();
    results.ruleId = 0;
    results.risk = nullptr;
    results.result = nullptr;
    results.message = nullptr;
    deliver(token, results);
}

void ZTKProxy::filterRequestBrokerDidReceiveNQXResultForRequestToken(ProxyRequestBroker& broker,
                                                                     const pl::Value* result,
                                                                     const std::string& token) {
    affinity_.check();
    if (&broker != &broker_ || !filterRequestTokenDictionary_.contains(token)) {
        return;
    }
    ScanResults results{};
    // A query type other than the URL one is reported as an IP result.
    results.kind = integerValue(entry(result, kNQXQueryType)) == kNqxQueryTypeUrl
                       ? ZTK::kScanKindURL
                       : ZTK::kScanKindIP;
    // Starts as allowed, and turning it round takes a zero return code together with a risk text
    // of exactly "h". Code 0 with "h" and rule "0x1F" blocks with rule id 31; code 5 with "h"
    // stays allowed. An absent return code reads as 0, so it does not count as a failed lookup.
    results.allowed = true;
    results.threat = "";
    results.ruleId = 0;
    results.risk = nullptr;
    const pl::Value* risk = entry(result, kNqxRiskLevel);
    const bool lookupFailed = integerValue(entry(result, kNqxReturnCode)) != 0;
    if (!lookupFailed && risk != nullptr && risk->ifString() != nullptr &&
        *risk->ifString() == kRiskLevelHigh) {
        results.allowed = false;
        results.risk = kRiskLevelHigh;
        results.ruleId = hexadecimalRuleId(entry(result, kNqxRuleUriId));
        results.threat = textOrEmpty(result, kNqxThreatName);
    }
    results.result = textOrEmpty(result, kNqxResultString);
    results.message = textOrEmpty(result, kNqxMessage);
    deliver(token, results);
}

// Hands an answer to the engine under the engine's own token. The caller must have checked that
// the broker's token is still in the dictionary.
void ZTKProxy::deliver(const std::string& token, const ScanResults& results) {
    const auto found = filterRequestTokenDictionary_.find(token);
    const std::uint32_t engineToken = found->second;
    // Removed before the engine is called, so an answer is used once. The call may change the
    // dictionary itself, by starting a new lookup or, on failure, by ending the connection, and
    // the iterator must not be used after that.
    filterRequestTokenDictionary_.erase(found);
    if (!guardedEngineCall(kScanResultText,
                           [&] { webFilter_->scanResult(engineToken, results); })) {
        return;
    }
    // An answer releases what the client was held from, or puts a block page in its place.
    // The client's bytes pass to the server at once whatever the answer, so only a block can
    // change the server's side: its stack may end the connection (a blocked TLS connection gets
    // no page). A side that is fed for nothing still walks the whole engine.
    if (ZTKNode* local = nodes_.localNode()) {
        local->feedOutputStream();
    }
    if (results.allowed) {
        return;
    }
    if (ZTKNode* remote = nodes_.remoteNode()) {
        remote->feedOutputStream();
    }
}

} // namespace tavrel::web
