/*
 * Builds the finished 403 response for a blocked transaction and serves it as the client's half of
 * a replacement transaction. The two create functions stream the template into a
 * BlockpageConstructor, fill the page, and copy the results, URL and referer into a BlockReporter.
 * BlockPageStore then joins head and page into one buffer, and its read position also decides when
 * the block is reported. The scan services are kept by pointer, so they must outlive the page.
 */
#include "web/engine/blockpage/block_page.h"

#include "web/engine/blockpage/blockpage_constructor.h"
#include "web/engine/blockpage/blockpage_template.h"
#include "web/engine/string_util.h"

#include <algorithm>
#include <cstring>

namespace ZTK {

namespace {

constexpr std::string_view kResponseHead = "HTTP/1.1 403 Forbidden\r\n"
                                           "Content-Length: {CONTENT-LENGTH}\r\n"
                                           "Content-Type: text/html; charset=UTF-8\r\n"
                                           "Cache-Control: no-cache\r\n"
                                           "Connection: close\r\n"
                                           "Proxy-Connection: close\r\n"
                                           "\r\n";

// Constructing a std::string from a null pointer is undefined, so a null text is turned into an
// empty one here.
std::string textOf(const char* text) {
    return text == nullptr ? std::string() : std::string(text);
}

// The server side of every block page: takes everything, keeps and gives nothing.
class EmptyStore final : public Flow {
  public:
    bool needsInput() const override { return false; }
    // Claims the whole count, so the sender has nothing left over to offer again.
    std::size_t input(const char* /*data*/, std::size_t count) override { return count; }
    void eos() override {}
    bool hasOutput() const override { return false; }
    std::size_t bytesAvailable() const override { return 0; }
    std::size_t output(char* /*buffer*/, std::size_t /*capacity*/) override { return 0; }
    std::size_t size() const override { return 0; }
};

// The body functions copy what has been streamed so far, so this must run before bodyReputation or
// bodyContent.
void streamTemplate(BlockpageConstructor& constructor) {
    constructor << kBlockPageHeadPiece << kBlockPageStylePiece << kBlockPageScriptPiece
                << kBlockPageBodyPiece;
}

} // namespace

ScanResultsStore::ScanResultsStore(const ScanResults& results)
    : kind(results.kind), allowed(results.allowed), threat(textOf(results.threat)),
      ruleId(results.ruleId), risk(textOf(results.risk)), result(textOf(results.result)),
      message(textOf(results.message)) {}

ScanResults ScanResultsStore::record() const {
    // The pointers stay good only while this store lives and its strings are unchanged.
    return ScanResults{kind,         allowed,        threat.c_str(), ruleId,
                       risk.c_str(), result.c_str(), message.c_str()};
}

BlockReporter::BlockReporter(ScanServices& services, const ScanResults& results, std::string url,
                             std::string referer)
    : services_(&services), results_(results), url_(std::move(url)), referer_(std::move(referer)) {}

void BlockReporter::report() {
    if (reported_) {
        return;
    }
    const ScanResults record = results_.record();
    // Set before the call, so a reportBlock that throws does not lead to a second report on the
    // next read.
    reported_ = true;
    static_cast<void>(services_->reportBlock(record, url_, referer_));
}

BlockPageStore::BlockPageStore(const std::string& page, const BlockReporter& reporter)
    : reporter_(reporter) {
    // Counts the bytes of the page alone, as Content-Length leaves out the head: a page of 5120
    // bytes gives 5120, while data_ is longer by the head.
    const std::string length = StringUtil::int2str(static_cast<std::int32_t>(page.size()));
    data_ = BlockpageConstructor::substitute(kResponseHead, "{CONTENT-LENGTH}", length);
    data_.append(page);
}

bool BlockPageStore::hasOutput() const {
    return bytesAvailable() != 0;
}

std::size_t BlockPageStore::bytesAvailable() const {
    return data_.size() - position_;
}

std::size_t BlockPageStore::output(char* buffer, std::size_t capacity) {
    if (buffer == nullptr) {
        return 0;
    }
    const std::size_t count = std::min(bytesAvailable(), capacity);
    // A call with capacity 0 copies nothing and reports nothing. With 1000 bytes and a capacity of
    // 600, the calls give 600, 400 and then 0, and only the first reports.
    if (position_ == 0 && count != 0) {
        reporter_.report();
    }
    std::memcpy(buffer, data_.data() + position_, count);
    position_ += count;
    return count;
}

BlockPage::BlockPage(BlockPageImpl* store) : store_(store) {}

BlockPage::~BlockPage() = default;

std::unique_ptr<BlockPage> BlockPage::createNQXBlockPage(ScanServices& services,
                                                         const std::string& url,
                                                         const Transaction& transaction,
                                                         const ScanResults& results) {
    BlockpageConstructor constructor(services, BlockpageConstructor::getLanguage(transaction));
    const std::string referer = BlockpageConstructor::getReferer(transaction);
    streamTemplate(constructor);
    const std::string page = constructor.bodyReputation(url, results);
    // Copies the texts of results, so the caller's pointers need to hold only during this call.
    const BlockReporter reporter(services, results, url, referer);
    return std::make_unique<BlockPage>(new BlockPageStore(page, reporter));
}

std::unique_ptr<BlockPage> BlockPage::createContentBlockPage(ScanServices& services,
                                                             const Transaction& transaction,
                                                             const ScanResults& results) {
    BlockpageConstructor constructor(services, BlockpageConstructor::getLanguage(transaction));
    streamTemplate(constructor);
    // Empty when the transaction has no HTTP parts or reading them raises; the block page is made
    // all the same.
    const std::string url = BlockpageConstructor::getUrl(transaction);
    const std::string referer = BlockpageConstructor::getReferer(transaction);
    const std::string page = constructor.bodyContent(url, results);
    const BlockReporter reporter(services, results, url, referer);
    return std::make_unique<BlockPage>(new BlockPageStore(page, reporter));
}

Flow* BlockPage::left() {
    return store_.get();
}

Flow* BlockPage::right() {
    // Made once for the process and never destroyed: engines on any thread may share it.
    static EmptyStore* const empty = new EmptyStore();
    return empty;
}

} // namespace ZTK
