// ZTK::BusinessLogicHelper: the engine's ScanServices. It keeps the callbacks the engine's owner
// registers, gives each request a token (an index into its requestor table, never reused within
// one engine) and routes each answer back to the layer that asked; and it chooses, from the first
// bytes of a connection and of each HTTP transaction, the stack of layers that handles them.
//
//     ZTK::BusinessLogicHelper helper;
//     helper.registerNQXUrlCallback(lookUp, context);
//     std::unique_ptr<ZTK::Transaction> chain = helper.createProtocolChain(bytes, count);
//
// The layers come from LayerFactories: the reputation, content and streaming layers are set from
// the start, the others are given with setLayerFactories, which replaces them all; a factory left
// empty gives none, and chains are built from the layers that exist. Bounds: bytes that may still
// be an HTTP request line wait for its end up to kMaxHeadBytes, beyond which the chain builders
// raise WebEngineException. A whole first line that a server would take for a request but that
// is no request line the engine reads (a byte outside printable ASCII, a blank in the resource,
// an HTTP/0.9 request) raises WebEngineException too: carried on unread it would pass every
// check. Threads: one, the thread of its engine; callbacks are called
// synchronously.
#pragma once

#include "web/engine/scan_services.h"

#include <functional>
#include <vector>

namespace ZTK {

using NQXIPCallback = bool (*)(void* context, std::uint32_t token, const char* address);
using NQXUrlCallback = bool (*)(void* context, std::uint32_t token, const char* url,
                                bool lookUpPrivate);
using ScanCallback = bool (*)(void* context, std::uint32_t token, const char* bytes,
                              std::uint64_t count, const char* name);
using TranslateCallback = std::size_t (*)(void* context, char* buffer, std::size_t capacity,
                                          const char* languages, const char* key);
using BlockCallback = bool (*)(void* context, const ScanResults* results, const char* blockedUrl,
                               const char* referrer);

// The makers of the policy layers, each given the services the layer is to use.
struct LayerFactories {
    using Maker = std::function<std::unique_ptr<BusinessLogicTransaction>(ScanServices&)>;
    Maker ipLogic;
    Maker urlLogic;
    Maker contentLogic;
    Maker streamingLogic;
};

inline constexpr std::uint64_t kDefaultMaxContentScanSize = 2097152;
inline constexpr std::size_t kTranslationBufferSize = 4096;
// Bytes of a transaction that are not printable text and have no line end after this many are
// not HTTP: they pass through.
inline constexpr std::size_t kUndecidedTransactionBytes = 2068;

class BusinessLogicHelper final : public ScanServices {
  public:
    BusinessLogicHelper();
    ~BusinessLogicHelper() override;
    BusinessLogicHelper(const BusinessLogicHelper&) = delete;
    BusinessLogicHelper& operator=(const BusinessLogicHelper&) = delete;

    void registerNQXIPCallback(NQXIPCallback callback, void* context);
    void registerNQXUrlCallback(NQXUrlCallback callback, void* context);
    // A limit of 0 keeps the current maximum content scan size.
    void registerScanCallback(ScanCallback callback, void* context, std::uint64_t limit);
    void registerBlockCallback(BlockCallback callback, void* context);
    void registerTranslateCallback(TranslateCallback callback, void* context);
    void setAddress(const std::string& address);
    void setLayerFactories(LayerFactories factories);

    // Enters handler in the requestor table under a new token, which it returns. Tokens are
    // never reused.
    std::uint32_t addRequestor(ScanResultHandler* handler);
    // Takes every entry of handler out of the table.
    void removeRequestor(ScanResultHandler* handler);
    // The entries in the table: the requests of handlers not yet removed.
    std::size_t requestorCount() const { return requestors_.size(); }
    // Raises "Invalid token" for a token not in the table; drops the answer of a cancelled one.
    void scan_results(std::uint32_t token, const ScanResults* results);

    bool lookupIP(const std::string& address, ScanResultHandler* handler) override;
    bool lookupURL(const URI& uri, ScanResultHandler* handler, bool lookUpPrivate) override;
    bool scanContent(const char* bytes, std::uint64_t count, const std::string& name,
                     ScanResultHandler* handler) override;
    void cancel(ScanResultHandler* handler) override;
    // The process's content type detector's guess; "" while it has none.
    std::string guessType(const char* encoding, const char* bytes, std::size_t count) override;
    bool reportBlock(const ScanResults& results, const std::string& blockedUrl,
                     const std::string& referrer) override;
    // Raises "No translation" when no callback is registered or it writes nothing.
    std::string translate(const std::string& languages, const std::string& key) override;
    std::string address() const override;
    std::uint64_t maxContentScanSize() const override;
    bool carriesTLS() const override;

    // At most one IP logic per engine, and only with an IP callback and an address.
    std::unique_ptr<BusinessLogicTransaction> createIPBL() override;
    std::unique_ptr<BusinessLogicTransaction> createURLBL() override;
    std::unique_ptr<BusinessLogicTransaction> createContentBL() override;
    std::unique_ptr<BusinessLogicTransaction> createStreamingBL() override;
    std::unique_ptr<Transaction> createHTTPProtocol() override;
    std::unique_ptr<Transaction> createHTTPTransactionChain(const char* bytes,
                                                            std::size_t count) override;
    // The chain of a connection whose first bytes these are (null: the server spoke first);
    // none while more bytes are needed.
    std::unique_ptr<Transaction> createProtocolChain(const char* bytes, std::size_t count);

  private:
    std::unique_ptr<Transaction> overIPLogic(std::unique_ptr<Transaction> below);
    std::unique_ptr<Transaction> chainOfClassifiedBytes(const char* bytes, std::size_t count);
    std::unique_ptr<Transaction> prefixedChain(const char* bytes, std::size_t count);

    NQXIPCallback ipCallback_ = nullptr;
    void* ipContext_ = nullptr;
    NQXUrlCallback urlCallback_ = nullptr;
    void* urlContext_ = nullptr;
    ScanCallback scanCallback_ = nullptr;
    void* scanContext_ = nullptr;
    BlockCallback blockCallback_ = nullptr;
    void* blockContext_ = nullptr;
    TranslateCallback translateCallback_ = nullptr;
    void* translateContext_ = nullptr;
    std::string address_;
    std::uint32_t ipLogicCount_ = 0;
    std::uint64_t maxContentScanSize_ = kDefaultMaxContentScanSize;
    bool carriesTLS_ = false;
    // Only the entries of handlers still present: a keep-alive connection makes a request or
    // two per transaction for as long as it lives, and its handlers leave with their
    // transactions.
    struct Requestor {
        std::uint32_t token;
        ScanResultHandler* handler;
    };
    std::vector<Requestor> requestors_;
    std::uint64_t tokensIssued_ = 0;
    LayerFactories factories_;
};

} // namespace ZTK
