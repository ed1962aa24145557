#include "web/engine/layers/content_logic.h"

#include "foundation/logger/logger.h"
#include "web/engine/blockpage/block_page.h"
#include "web/engine/exception.h"
#include "web/engine/http/http_request.h"
#include "web/engine/http/http_response.h"
#include "web/engine/layers/reputation_logic.h"
#include "web/engine/scan_services.h"
#include "web/engine/string_util.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace ZTK {

namespace {

// The largest complete response copied for its scan on the stack.
constexpr std::size_t kStackScanCopy = 16 * 1024;

const std::string codePartialContent = "206";
const std::string rangeRequestHeader = "Range";
const std::string contentRangeHeader = "Content-Range";
const std::string contentLengthHeader = "Content-Length";

using HTTPUtil::isDigit;

// Leading white space skipped, then decimal digits up to the first other character; none when
// there are no digits. A value too large for 64 bits reads as the largest.
std::optional<std::uint64_t> leadingNumber(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
        ++at;
    }
    if (at == text.size() || !isDigit(text[at])) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (; at < text.size() && isDigit(text[at]); ++at) {
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return UINT64_MAX;
        }
        value = value * 10 + digit;
    }
    return value;
}

// "bytes N-…" or "bytes=N-…" with N not 0: the part does not start at the resource's first byte.
bool startsPastFirstByte(std::string_view range) {
    if (range.size() < 6 || range.substr(0, 5) != "bytes" ||
        (range[5] != '=' && range[5] != ' ' && range[5] != '\t')) {
        return false;
    }
    std::uint64_t first = 0; // wraps on overflow: such a value is no real offset
    std::size_t at = 6;
    for (; at < range.size() && isDigit(range[at]); ++at) {
        first = first * 10 + static_cast<std::uint64_t>(range[at] - '0');
    }
    return first != 0 && at < range.size() && range[at] == '-';
}

} // namespace

// ---- Content logic --------------------------------------------------------------------------

struct ContentBusinessLogic::Impl final : ScanResultHandler {
    class ContentLeftFlow;
    class ContentRightFlow;

    ScanServices& services;
    std::unique_ptr<Transaction> inner;
    std::unique_ptr<ContentLeftFlow> leftFlow;
    std::unique_ptr<ContentRightFlow> rightFlow;
    bool scanPending = true;
    bool waiting = true;
    bool headerSeen = false;
    std::unique_ptr<BlockPage> blockPage;

    explicit Impl(ScanServices& scanServices) : services(scanServices) {}
    // Cancelled first, so that a late answer finds nothing to call.
    ~Impl() override {
        services.cancel(this);
        chainTransaction(nullptr);
        blockPage.reset();
    }

    void chainTransaction(std::unique_ptr<Transaction> t);
    void checkContent();
    void checkArriving();
    void checkComplete();
    void scan_result(const ScanResults& results) override;
};

// The client side: the inner stack's, but nothing reported available while held, and the block
// page's bytes once there is one. Output is not gated: the streaming bypass pulls through it.
class ContentBusinessLogic::Impl::ContentLeftFlow final : public FlowChain {
  public:
    explicit ContentLeftFlow(Impl& impl) : impl_(impl) {}

    Flow* flow() const override { return impl_.inner->left(); }

    std::size_t input(const char* data, std::size_t count) override {
        try {
            return flow()->input(data, count);
        } catch (...) {
            tavrellogger_log(tavrel::log::Level::Error, "EXCEPTION\n");
            throw;
        }
    }
    bool hasOutput() const override { return source()->hasOutput(); }
    std::size_t bytesAvailable() const override {
        return impl_.waiting ? 0 : source()->bytesAvailable();
    }
    std::size_t output(char* buffer, std::size_t capacity) override {
        if (impl_.blockPage) {
            return impl_.blockPage->left()->output(buffer, capacity);
        }
        const std::size_t given = flow()->output(buffer, capacity);
        if (given != 0) {
            impl_.scanPending = false;
            impl_.waiting = false;
        }
        return given;
    }

  private:
    Flow* source() const { return impl_.blockPage ? impl_.blockPage->left() : flow(); }

    Impl& impl_;
};

// The server side: the inner stack's, with the decision after every input and at the end.
class ContentBusinessLogic::Impl::ContentRightFlow final : public FlowChain {
  public:
    explicit ContentRightFlow(Impl& impl) : impl_(impl) {}

    Flow* flow() const override { return impl_.inner->right(); }

    std::size_t input(const char* data, std::size_t count) override {
        const std::size_t taken = flow()->input(data, count);
        impl_.checkContent();
        return taken;
    }
    void eos() override {
        flow()->eos();
        impl_.checkContent();
    }

  private:
    Impl& impl_;
};

void ContentBusinessLogic::Impl::chainTransaction(std::unique_ptr<Transaction> t) {
    rechainWithFlows(inner, leftFlow, rightFlow, std::move(t), *this);
}

void ContentBusinessLogic::Impl::checkContent() {
    if (!scanPending) {
        return;
    }
    if (rightFlow->needsInput()) {
        checkArriving();
    } else {
        checkComplete();
    }
}

void ContentBusinessLogic::Impl::checkArriving() {
    const std::uint64_t limit = services.maxContentScanSize();
    if (leftFlow->size() > limit) {
        waiting = false;
        scanPending = false;
        return;
    }
    const HTTPParts& exchange = exchangeOf(*inner);
    const Response& response = exchange.getResponse();
    if (headerSeen || !response.isMetadataComplete()) {
        return;
    }
    headerSeen = true;
    if (response.hasField(contentLengthHeader)) {
        const std::optional<std::uint64_t> length =
            leadingNumber(response.getFieldValue(contentLengthHeader));
        if (length && *length > limit) {
            waiting = false;
            return;
        }
    }
    if (!exchange.getRequest().hasField(rangeRequestHeader)) {
        return;
    }
    if (response.getCode() != codePartialContent || !response.hasField(contentRangeHeader)) {
        return;
    }
    if (startsPastFirstByte(response.getFieldValue(contentRangeHeader))) {
        waiting = false;
    }
}

void ContentBusinessLogic::Impl::checkComplete() {
    waiting = true;
    scanPending = false;
    const HTTPParts& exchange = exchangeOf(*inner);
    const std::size_t size = leftFlow->size();
    if (size == 0 || size == SIZE_MAX) {
        waiting = false;
        return;
    }
    const URI uri = exchange.getUri();
    // The scan takes its own copy during the call, so this one lives on the stack when it fits,
    // as most pages do: a heap block of a page's size is one the allocator serves only after
    // sweeping its small free blocks together. Every byte is written over: no clearing first.
    std::array<char, kStackScanCopy> small;
    std::unique_ptr<char[]> large;
    char* payload = small.data();
    if (size > small.size()) {
        large = std::make_unique_for_overwrite<char[]>(size);
        payload = large.get();
    }
    const std::size_t copied = leftFlow->content(payload, size, 0);
    if (!services.scanContent(payload, copied, uri.text(), this)) {
        waiting = false;
    }
}

void ContentBusinessLogic::Impl::scan_result(const ScanResults& results) {
    if (!results.allowed && !blockPage && inner) {
        const std::string url = exchangeOf(*inner).getUri().fullUri();
        blockPage = BlockPage::createContentBlockPage(services, *inner, results);
        logBlock("Content blocking URL=", url, results);
    }
    waiting = false;
}

ContentBusinessLogic::ContentBusinessLogic(ScanServices& services)
    : impl_(std::make_unique<Impl>(services)) {}

ContentBusinessLogic::~ContentBusinessLogic() = default;

Flow* ContentBusinessLogic::left() {
    if (!impl_->leftFlow) {
        throw WebEngineException("ContentBusinessLogic is incomplete");
    }
    return impl_->leftFlow.get();
}

Flow* ContentBusinessLogic::right() {
    if (!impl_->rightFlow) {
        throw WebEngineException("ContentBusinessLogic is incomplete");
    }
    return impl_->rightFlow.get();
}

HTTPParts* ContentBusinessLogic::httpParts() {
    return impl_->inner ? impl_->inner->httpParts() : nullptr;
}

void ContentBusinessLogic::chainTransaction(std::unique_ptr<Transaction> inner) {
    impl_->chainTransaction(std::move(inner));
}

// ---- Streaming logic ------------------------------------------------------------------------

namespace {

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

std::string field(const Message& message, std::string_view name) {
    return message.hasField(name) ? message.getFieldValue(name) : std::string();
}

// The streaming rules, first match decides.
bool looksLikeStreaming(const Request& request, const Response& response,
                        const std::string& guessed) {
    if (response.hasField("Content-Disposition")) {
        return false;
    }
    const std::string contentType = field(response, "Content-Type");
    const std::string userAgent = field(request, "User-Agent");
    const std::string server = field(response, "Server");
    if ((contentType == "video/x-flv" || contentType == "application/flv") &&
        guessed == "video/x-flv") {
        return true;
    }
    // The guess must name MPEG audio itself: any data the magic file does not name is guessed
    // octet-stream, and two fields must not let such a download pass unscanned.
    if (contentType == "audio/mpeg" && guessed == "audio/mpeg" && response.hasField("icy-name")) {
        return true;
    }
    if (contains(field(request, "Accept"), "application/x-rtsp-tunnelled") &&
        contains(contentType, "application/x-rtsp-tunnelled") && contains(userAgent, "AVTECH")) {
        return true;
    }
    return !contentType.empty() && !userAgent.empty() && !server.empty() &&
           (contains(contentType, "application/x-mms-framed") ||
            contains(contentType, "application/vnd.ms.wms-hdr.asfv1")) &&
           contains(userAgent, "NSPlayer/") &&
           (contains(server, "Cougar/") || contains(server, "Rex/"));
}

// Server-sent events: a response that never ends, made of small text events the page waits
// for one at a time. Held for a scan, none would arrive until the hold filled; judged by the head
// alone, each event is passed on as it comes. A download is never one (it names a disposition,
// and a browser saves no event stream).
bool isEventStream(const Response& response) {
    const std::string contentType = field(response, "Content-Type");
    return !response.hasField("Content-Disposition") &&
           contentType.compare(0, 17, "text/event-stream") == 0;
}

} // namespace

struct StreamingBusinessLogic::Impl {
    explicit Impl(ScanServices& scanServices) : services(scanServices) {}

    Transaction& chain() const {
        if (!inner) {
            throw WebEngineException("StreamingBusinessLogic has no chain");
        }
        return *inner;
    }

    // The guess for the response's first payload bytes, decoded by its Content-Encoding.
    std::string guessType(const Response& response) const {
        const std::string encoding = field(response, "Content-Encoding");
        std::vector<char> head(kStreamingInspectionBytes);
        const std::size_t copied = response.content(head.data(), head.size(), 0);
        return services.guessType(encoding.c_str(), head.data(), copied);
    }

    ScanServices& services;
    std::unique_ptr<Transaction> inner;
};

class StreamingBusinessLogic::LeftHand final : public FlowChain {
  public:
    explicit LeftHand(Impl& impl) : impl_(impl) {}

    Flow* flow() const override { return impl_.chain().left(); }

    // Asking what is available is where a held response is looked at: the pump asks before it
    // pulls, and a streaming answer makes it pull.
    std::size_t bytesAvailable() const override {
        const std::size_t available = flow()->bytesAvailable();
        if (available != 0) {
            inspected_ = true;
            return available;
        }
        const std::size_t held = inspected_ || !flow()->hasOutput() ? 0 : flow()->size();
        if (held != 0 && isEventStream(exchangeOf(impl_.chain()).getResponse())) {
            inspected_ = true;
            streaming_ = true;
            return held;
        }
        if (held >= kStreamingInspectionBytes) {
            inspected_ = true;
            const HTTPParts& exchange = exchangeOf(impl_.chain());
            const Response& response = exchange.getResponse();
            if (looksLikeStreaming(exchange.getRequest(), response, impl_.guessType(response))) {
                streaming_ = true;
            }
        }
        return streaming_ ? kStreamingInspectionBytes : 0;
    }

    std::size_t output(char* buffer, std::size_t capacity) override {
        const std::size_t given = flow()->output(buffer, capacity);
        if (given != 0) {
            inspected_ = false;
            streaming_ = false;
        }
        return given;
    }

  private:
    Impl& impl_;
    mutable bool inspected_ = false;
    mutable bool streaming_ = false;
};

StreamingBusinessLogic::StreamingBusinessLogic(ScanServices& services)
    : impl_(std::make_unique<Impl>(services)), left_(std::make_unique<LeftHand>(*impl_)) {}

StreamingBusinessLogic::~StreamingBusinessLogic() {
    left_.reset();
    impl_.reset();
}

Flow* StreamingBusinessLogic::left() {
    return left_.get();
}

Flow* StreamingBusinessLogic::right() {
    return impl_->chain().right();
}

HTTPParts* StreamingBusinessLogic::httpParts() {
    return impl_->inner ? impl_->inner->httpParts() : nullptr;
}

void StreamingBusinessLogic::chainTransaction(std::unique_ptr<Transaction> inner) {
    replaceInner(impl_->inner, std::move(inner));
}

} // namespace ZTK
