// What the engine's policy layers ask of the world outside the engine: ZTK::ScanServices
// (reputation lookups, content scans, block reports, translation and the factories of the
// layers), the answer record ScanResults the engine's owner hands back, and ZTK::ScanResultHandler,
// which every layer that asks is and which receives its answer.
// Threads: the engine's; every request and answer runs on its thread.
// Not for: the callbacks that carry these requests out of the engine (web/engine/web_engine.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// One answer to a lookup or scan, passed by pointer with the answer. The record and its texts
// belong to the caller and live only for the call: whoever keeps a value copies it.
struct ScanResults {
    std::uint32_t kind;  // 0: content scan, 1: URL lookup, 2: IP address lookup
    bool allowed;        // the access may go on
    const char* threat;  // empty or null when there is none
    std::int64_t ruleId; // 0 when none
    const char* risk;    // null when none
    const char* result;  // empty when the answer has none; null for a content scan
    const char* message; // empty when the answer has none; null for a content scan
};

namespace ZTK {

class URI;
class Transaction;
class BusinessLogicTransaction;

inline constexpr std::uint32_t kScanKindContent = 0;
inline constexpr std::uint32_t kScanKindURL = 1;
inline constexpr std::uint32_t kScanKindIP = 2;

class ScanResultHandler {
  public:
    virtual ~ScanResultHandler();
    virtual void scan_result(const ScanResults& results) = 0;
};

class ScanServices {
  public:
    virtual ~ScanServices() = 0;

    // Each of these answers whether the request was started; its answer then comes to handler.
    virtual bool lookupIP(const std::string& address, ScanResultHandler* handler) = 0;
    virtual bool lookupURL(const URI& uri, ScanResultHandler* handler, bool lookUpPrivate) = 0;
    virtual bool scanContent(const char* bytes, std::uint64_t count, const std::string& name,
                             ScanResultHandler* handler) = 0;
    // No answer reaches handler from now on.
    virtual void cancel(ScanResultHandler* handler) = 0;
    virtual std::string guessType(const char* encoding, const char* bytes, std::size_t count) = 0;
    virtual bool reportBlock(const ScanResults& results, const std::string& blockedUrl,
                             const std::string& referrer) = 0;
    virtual std::string translate(const std::string& languages, const std::string& key) = 0;
    virtual std::string address() const = 0;
    virtual std::uint64_t maxContentScanSize() const = 0;
    // Whether the connection's chain was built for TLS, whose client must get no block page: it
    // waits for a ServerHello and would read a page as a broken TLS stream.
    virtual bool carriesTLS() const;

    // Factories: every object is new and the caller's; none where the layer is not due.
    virtual std::unique_ptr<BusinessLogicTransaction> createIPBL() = 0;
    virtual std::unique_ptr<BusinessLogicTransaction> createURLBL() = 0;
    virtual std::unique_ptr<BusinessLogicTransaction> createContentBL() = 0;
    virtual std::unique_ptr<BusinessLogicTransaction> createStreamingBL() = 0;
    virtual std::unique_ptr<Transaction> createHTTPProtocol() = 0;
    // The stack for one transaction whose first bytes these are; none while more are needed.
    virtual std::unique_ptr<Transaction> createHTTPTransactionChain(const char* bytes,
                                                                    std::size_t count) = 0;
};

} // namespace ZTK
