// ZTK::BlockPage: what a blocking layer puts in place of the transaction it guarded. Its left
// hand (BlockPageStore) gives the client one complete 403 response, head and localized page,
// and reports the block through the scan services when its first byte is handed out; its right
// hand (the process-wide EmptyStore) takes and drops whatever the server sends and gives it
// nothing. Neither hand ever asks for input.
//
//     std::unique_ptr<ZTK::BlockPage> page =
//         ZTK::BlockPage::createNQXBlockPage(services, url, guarded, results);
//
// Not for: the page's text (web/engine/blockpage/blockpage_constructor.h).
// Threads: a block page belongs to its engine's thread; the EmptyStore has no state.
#pragma once

#include "web/engine/filter.h"
#include "web/engine/scan_services.h"

#include <memory>
#include <string>

namespace ZTK {

// An owning copy of a ScanResults record; null texts become empty ones.
class ScanResultsStore {
  public:
    explicit ScanResultsStore(const ScanResults& results);

    // A record whose texts point into this store (never null).
    ScanResults record() const;

    std::uint32_t kind;
    bool allowed;
    std::string threat;
    std::int64_t ruleId;
    std::string risk;
    std::string result;
    std::string message;
};

// Reports one block, once; a copy carries the flag with it.
class BlockReporter {
  public:
    BlockReporter(ScanServices& services, const ScanResults& results, std::string url,
                  std::string referer);

    void report();
    bool reported() const { return reported_; }

  private:
    ScanServices* services_;
    ScanResultsStore results_;
    std::string url_;
    std::string referer_;
    bool reported_ = false;
};

// The response: the 169-byte head with its Content-Length filled in, then the page.
class BlockPageStore : public Flow {
  public:
    BlockPageStore(const std::string& page, const BlockReporter& reporter);

    bool hasOutput() const override;
    std::size_t bytesAvailable() const override;
    // Reports the block before the first byte is copied.
    std::size_t output(char* buffer, std::size_t capacity) override;

  private:
    std::string data_;
    std::uint64_t position_ = 0;
    BlockReporter reporter_;
};

class BlockPage : public Transaction {
  public:
    using BlockPageImpl = BlockPageStore;

    explicit BlockPage(BlockPageImpl* store);
    ~BlockPage() override;
    BlockPage(const BlockPage&) = delete;
    BlockPage& operator=(const BlockPage&) = delete;

    // A reputation block: url is what the page names as blocked (a URL or an address);
    // transaction's request, where it has one, gives the languages and the referer.
    static std::unique_ptr<BlockPage> createNQXBlockPage(ScanServices& services,
                                                         const std::string& url,
                                                         const Transaction& transaction,
                                                         const ScanResults& results);
    // A content-scan block: the URL comes from the transaction.
    static std::unique_ptr<BlockPage> createContentBlockPage(ScanServices& services,
                                                             const Transaction& transaction,
                                                             const ScanResults& results);

    using Transaction::left;
    using Transaction::right;
    Flow* left() override;
    Flow* right() override;

  private:
    std::unique_ptr<BlockPageImpl> store_;
};

} // namespace ZTK
