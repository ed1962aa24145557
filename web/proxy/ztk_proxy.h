// ZTKProxy: one browser connection that the interception redirected to the daemon, carried to
// the destination the browser asked for through a web engine of its own. The local node sits on
// the accepted socket and feeds the engine's client side; the remote node sits on a new plain
// connection to the destination and feeds its server side. The proxy passes activity between
// the nodes, starts the lookups and scans the engine asks for through the request broker
// (request_broker_interface.h), and hands every answer back to the engine as a ScanResults.
//
// Lifetime: shared; the daemon's set of connections and every pending broker request hold it,
// so a proxy whose connection ended is freed after its last answer. `valid` turns NO once, when
// both nodes have no stream left, and the observer hears it from the run loop. The nodes go
// before the engine.
// Failure: an exception inside any engine call is logged and ends this connection only: both
// sockets closed, pending requests cancelled, `valid` NO. Lookups and scans fail open.
// Time-out: a connection that waits on a peer (the browser's bytes unanswered, or bytes held for
// a peer that takes none) ends after the outstanding time-out without a byte either way, with a
// line naming it and why. A request of the engine's in flight is a hold that keeps it; a
// connection with nothing outstanding is its peers' to end. A browser that has gone (its end
// came, read or left unread behind bytes a server takes none of, or its socket failed) frees
// the server's side after the shorter abandoned time-out.
// Threads: the main run loop's thread (runUsingRemotePointInfo may be called from any thread).
// Blocks the engine reports go to the daemon (ProxyDaemonDecisions::blockEventDidOccur); the
// block pages' texts come from the bundle's strings tables (block_page_texts.h).
// Not for: accepting connections or learning their destination (the daemon).
#pragma once

#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"
#include "web/engine/engine.h"
#include "web/proxy/request_broker_interface.h"
#include "web/pump/node_pair.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tavrel::web {

// Makes the engine of each new proxy: the web engine (ZTKProxyWebEngineFactory), or a scripted
// one in tests. Null, or an exception, leaves the proxy without an engine.
using ZTKProxyEngineFactory = std::function<std::unique_ptr<ZTK::Engine>()>;

ZTKProxyEngineFactory ZTKProxyWebEngineFactory();

// Keys of the remote point info dictionary.
inline constexpr const char* kRemotePointAddressKey = "ipaddr";
inline constexpr const char* kRemotePointPortKey = "port";

class ZTKProxy final : public ZTKFilterStreamDelegate,
                       public ZTKFilterRequestBrokerDelegateProtocol,
                       public ZTK::EngineCallbacks,
                       public std::enable_shared_from_this<ZTKProxy> {
  public:
    // A proxy for the accepted socket, which it owns from now on. Without an engine the proxy
    // has no local node (and the socket is closed); the daemon goes on with it.
    static std::shared_ptr<ZTKProxy>
    initWithLocalConnectionHandle(int socket, ProxyRequestBroker& broker,
                                  ProxyDaemonDecisions& decisions,
                                  ZTKProxyEngineFactory engine = ZTKProxyWebEngineFactory());
    ~ZTKProxy() override;
    ZTKProxy(const ZTKProxy&) = delete;
    ZTKProxy& operator=(const ZTKProxy&) = delete;

    // {"ipaddr": address text, "port": number}: runUsingRemotePointAddressAndPort on the main
    // run loop (posted there when called on another thread).
    void runUsingRemotePointInfo(const pl::Value& info);
    // Connects to the destination, registers the engine callbacks and opens both nodes; only
    // once, and only with an address. A pair that cannot be made leaves the proxy without a
    // remote node.
    void runUsingRemotePointAddressAndPort(const std::string& address, std::uint16_t port);

    // The time-out of a connection with something outstanding, for every proxy made from now on:
    // kZTKProxyOutstandingTimeout unless the daemon's start shortened it (tests).
    static void setOutstandingTimeout(Clock::Duration timeout);
    static Clock::Duration outstandingTimeout();
    // The mark (SO_MARK) of the connections to the destinations, for every proxy made from now
    // on: none unless the daemon's start sets the one the redirect knows its proxy's by.
    static void setConnectionMark(std::uint32_t mark);

    ZTK::Engine* webFilter() const { return webFilter_.get(); }
    ZTKNode* localNode() const { return nodes_.localNode(); }
    ZTKNode* remoteNode() const { return nodes_.remoteNode(); }
    bool isPrivateIP() const { return isPrivateIP_; }
    bool isValid() const { return valid_; }
    // Told once, from the run loop, when `valid` turns NO.
    void setValidityObserver(std::function<void(ZTKProxy&)> observer) {
        validityObserver_ = std::move(observer);
    }

    void inputActivityDidOccurOnFilterStream(ZTKFilterStream& stream) override;
    void outputActivityDidOccurOnFilterStream(ZTKFilterStream& stream) override;
    void filterStreamDidFail(ZTKFilterStream& stream) override;
    void filterRequestBrokerDidReceiveScanResultForRequestToken(ProxyRequestBroker& broker,
                                                                const pl::Value* result,
                                                                const std::string& token) override;
    void filterRequestBrokerDidReceiveNQXResultForRequestToken(ProxyRequestBroker& broker,
                                                               const pl::Value* result,
                                                               const std::string& token) override;

    // The engine's requests. A URL lookup of a private destination is made only when flagged.
    bool nqxUrlLookup(std::uint32_t token, const char* url, bool lookUpPrivate) override;
    bool nqxIPLookup(std::uint32_t token, const char* address) override;
    bool scanContent(std::uint32_t token, const char* bytes, std::uint64_t count,
                     const char* url) override;
    // Hands the block to the daemon; always true.
    bool didBlock(const ScanResults& results, const char* blockedUrl,
                  const char* referringUrl) override;
    std::size_t translate(char* buffer, std::size_t capacity, const char* languages,
                          const char* key) override;
    // The block-page text of key in the languages (BlockPageTexts::shared), as a C string cut
    // to the buffer; the count written, without its NUL.
    static std::size_t blockPageText(char* buffer, std::size_t capacity, const char* languages,
                                     const char* key);

  private:
    ZTKProxy(ProxyRequestBroker& broker, ProxyDaemonDecisions& decisions,
             ZTKProxyEngineFactory engine);
    void createLocalNode(int socket);
    bool ZTKProxyNQXLookup(std::uint32_t token, const char* text, std::int32_t queryType);
    // Hands an answer to the engine under the token's engine request token and lets the browser
    // have what the engine now releases.
    void deliver(const std::string& token, const ScanResults& results);
    void observeStreamCount(ZTKNode& node);
    void streamCountChanged();
    // Runs an engine call; an exception ends the connection.
    template <typename Call> bool guardedEngineCall(const char* text, Call call);
    void connectionFailed();
    void endConnection();
    void watchForTimeOut();
    void checkForTimeOut();
    // Why the connection waits on a peer; null when nothing is outstanding.
    const char* outstandingReason();
    std::string connectionText() const;

    ProxyRequestBroker& broker_;
    ProxyDaemonDecisions& decisions_;
    ZTKProxyEngineFactory engine_;
    std::unique_ptr<ZTK::Engine> webFilter_;
    ZTKNodePair nodes_;
    // Filter request token (from the broker) -> the engine's request token.
    std::map<std::string, std::uint32_t> filterRequestTokenDictionary_;
    bool isPrivateIP_ = false;
    bool valid_ = true;
    bool failed_ = false;
    std::function<void(ZTKProxy&)> validityObserver_;
    std::string remoteText_;
    Clock::TimePoint started_{};
    Timer timeOut_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::web
