#include "web/engine/business_logic_helper.h"

#include "web/engine/contenttype/magic.h"
#include "web/engine/exception.h"
#include "web/engine/filter.h"
#include "web/engine/http/head_limit.h"
#include "web/engine/http/http_protocol_handler.h"
#include "web/engine/http/http_request.h"
#include "web/engine/http/http_transaction.h"
#include "web/engine/layers/connection_prefix.h"
#include "web/engine/layers/content_logic.h"
#include "web/engine/layers/reputation_logic.h"
#include "web/engine/simple_transaction.h"
#include "web/engine/string_util.h"
#include "web/engine/tls/sni_transaction.h"
#include "web/engine/tls/tls_hello.h"
#include "web/engine/uri.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace ZTK {

ScanResultHandler::~ScanResultHandler() = default;

ScanServices::~ScanServices() = default;

bool ScanServices::carriesTLS() const {
    return false;
}

namespace {

using HTTPUtil::isLineBreak;

bool isPrintable(char byte) {
    return byte >= 0x20 && byte < 0x7F;
}

// The first line of a byte block: leading line breaks skipped, then up to the next line break.
struct FirstLineScan {
    bool complete = false;
    bool isRequest = false;
    std::size_t start = 0; // first byte after the leading line breaks
    std::size_t end = 0;   // the line break that ends it, or the block's end
};

// Searched with memchr: until a chain is chosen the same growing block is scanned at every input.
FirstLineScan scanFirstLine(const char* bytes, std::size_t count) {
    FirstLineScan scan;
    while (scan.start < count && isLineBreak(bytes[scan.start])) {
        ++scan.start;
    }
    scan.end = count;
    for (const char lineBreak : {'\r', '\n'}) {
        const void* found = std::memchr(bytes + scan.start, lineBreak, scan.end - scan.start);
        if (found != nullptr) {
            scan.end = static_cast<std::size_t>(static_cast<const char*>(found) - bytes);
            scan.complete = true;
        }
    }
    scan.isRequest = scan.complete && scan.end != 0 && Request::isHTTPRequest(bytes, scan.end + 1);
    return scan;
}

// Every byte of the unfinished line is printable ASCII, so it may still be a request line.
bool isPrintableSoFar(const char* bytes, const FirstLineScan& scan) {
    return std::all_of(bytes + scan.start, bytes + scan.end, isPrintable);
}

// A byte that some server takes for the white space between a request line's words: SP and HT,
// and what a split on "any white space" takes besides (over Latin-1: VT, FF, the information
// separators 0x1C-0x1F, NEL and NBSP). Only SP makes a line the engine reads; a line split by any
// other is unreadable, and must be recognised as a request all the same.
bool isSeparator(char byte) {
    const auto c = static_cast<unsigned char>(byte);
    return c == ' ' || c == '\t' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1F) ||
           c == 0x85 || c == 0xA0;
}

// A character of an HTTP token, such as a method.
bool isTokenCharacter(char byte) {
    const auto c = static_cast<unsigned char>(byte);
    return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The separator-split words of the first line, whatever bytes they hold.
std::vector<std::string_view> wordsOf(const char* bytes, const FirstLineScan& scan) {
    const std::string_view line(bytes + scan.start, scan.end - scan.start);
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && isSeparator(line[at])) {
            ++at;
        }
        const std::size_t begin = at;
        while (at < line.size() && !isSeparator(line[at])) {
            ++at;
        }
        if (at > begin) {
            words.push_back(line.substr(begin, at - begin));
        }
    }
    return words;
}

// A whole first line that a server may well take for a request although it is not a request
// line the engine reads (a byte outside printable ASCII, a blank in the resource, no protocol):
// a method, a resource and a last word naming HTTP, or an HTTP/0.9 "GET" and its resource.
// Passing it on unread would carry a request past every check, so the connection ends instead.
bool isUnreadableRequest(const char* bytes, const FirstLineScan& scan) {
    const std::vector<std::string_view> words = wordsOf(bytes, scan);
    if (words.size() == 2) {
        return words[0] == "GET";
    }
    if (words.size() < 3) {
        return false;
    }
    const std::string_view last = words.back();
    return last.size() >= 5 && StringUtil::toLower(last.substr(0, 5)) == "http/";
}

// The unfinished line begins as a request line does: a method, then a separator. It may still
// become a request, readable or not, so it is not passed on unread.
bool beginsAsRequest(const char* bytes, const FirstLineScan& scan) {
    std::size_t at = scan.start;
    while (at < scan.end && isTokenCharacter(bytes[at])) {
        ++at;
    }
    return at > scan.start && at < scan.end && isSeparator(bytes[at]);
}

// "upper over lower", or lower alone when there is no upper layer.
std::unique_ptr<Transaction> stack(std::unique_ptr<BusinessLogicTransaction> upper,
                                   std::unique_ptr<Transaction> lower) {
    if (!upper) {
        return lower;
    }
    upper->chainTransaction(std::move(lower));
    return upper;
}

std::unique_ptr<BusinessLogicTransaction> make(const LayerFactories::Maker& maker,
                                               ScanServices& services) {
    return maker ? maker(services) : nullptr;
}

} // namespace

BusinessLogicHelper::BusinessLogicHelper() {
    factories_.ipLogic = [](ScanServices& services) {
        return std::make_unique<IPBusinessLogic>(services);
    };
    factories_.urlLogic = [](ScanServices& services) {
        return std::make_unique<URLBusinessLogic>(services);
    };
    factories_.contentLogic = [](ScanServices& services) {
        return std::make_unique<ContentBusinessLogic>(services);
    };
    factories_.streamingLogic = [](ScanServices& services) {
        return std::make_unique<StreamingBusinessLogic>(services);
    };
}

BusinessLogicHelper::~BusinessLogicHelper() = default;

void BusinessLogicHelper::registerNQXIPCallback(NQXIPCallback callback, void* context) {
    ipCallback_ = callback;
    ipContext_ = context;
}

void BusinessLogicHelper::registerNQXUrlCallback(NQXUrlCallback callback, void* context) {
    urlCallback_ = callback;
    urlContext_ = context;
}

void BusinessLogicHelper::registerScanCallback(ScanCallback callback, void* context,
                                               std::uint64_t limit) {
    scanCallback_ = callback;
    scanContext_ = context;
    if (limit != 0) {
        maxContentScanSize_ = limit;
    }
}

void BusinessLogicHelper::registerBlockCallback(BlockCallback callback, void* context) {
    blockCallback_ = callback;
    blockContext_ = context;
}

void BusinessLogicHelper::registerTranslateCallback(TranslateCallback callback, void* context) {
    translateCallback_ = callback;
    translateContext_ = context;
}

void BusinessLogicHelper::setAddress(const std::string& address) {
    address_ = address;
}

void BusinessLogicHelper::setLayerFactories(LayerFactories factories) {
    factories_ = std::move(factories);
}

std::uint32_t BusinessLogicHelper::addRequestor(ScanResultHandler* handler) {
    const auto token = static_cast<std::uint32_t>(tokensIssued_++);
    requestors_.push_back({token, handler});
    return token;
}

void BusinessLogicHelper::removeRequestor(ScanResultHandler* handler) {
    std::erase_if(requestors_,
                  [handler](const Requestor& requestor) { return requestor.handler == handler; });
}

void BusinessLogicHelper::scan_results(std::uint32_t token, const ScanResults* results) {
    if (token >= tokensIssued_) {
        throw WebEngineException("Invalid token");
    }
    // An answer for a removed handler finds no entry and is dropped.
    const auto found =
        std::find_if(requestors_.begin(), requestors_.end(),
                     [token](const Requestor& requestor) { return requestor.token == token; });
    if (found != requestors_.end() && found->handler != nullptr && results != nullptr) {
        found->handler->scan_result(*results);
    }
}

bool BusinessLogicHelper::lookupIP(const std::string& address, ScanResultHandler* handler) {
    if (ipCallback_ == nullptr) {
        return false;
    }
    const std::uint32_t token = addRequestor(handler);
    return ipCallback_(ipContext_, token, address.c_str());
}

bool BusinessLogicHelper::lookupURL(const URI& uri, ScanResultHandler* handler,
                                    bool lookUpPrivate) {
    if (urlCallback_ == nullptr) {
        return false;
    }
    const std::uint32_t token = addRequestor(handler);
    return urlCallback_(urlContext_, token, uri.text().c_str(), lookUpPrivate);
}

bool BusinessLogicHelper::scanContent(const char* bytes, std::uint64_t count,
                                      const std::string& name, ScanResultHandler* handler) {
    if (scanCallback_ == nullptr) {
        return false;
    }
    const std::uint32_t token = addRequestor(handler);
    return scanCallback_(scanContext_, token, bytes, count, name.c_str());
}

void BusinessLogicHelper::cancel(ScanResultHandler* handler) {
    removeRequestor(handler);
}

std::string BusinessLogicHelper::guessType(const char* encoding, const char* bytes,
                                           std::size_t count) {
    Statics& statics = Statics::getStatics();
    if (!statics.hasMagic()) {
        return {};
    }
    try {
        return statics.magic().type(encoding, bytes, count);
    } catch (const WebEngineException&) {
        return {};
    }
}

bool BusinessLogicHelper::reportBlock(const ScanResults& results, const std::string& blockedUrl,
                                      const std::string& referrer) {
    if (blockCallback_ == nullptr) {
        return false;
    }
    blockCallback_(blockContext_, &results, blockedUrl.c_str(), referrer.c_str());
    return true;
}

std::string BusinessLogicHelper::translate(const std::string& languages, const std::string& key) {
    if (translateCallback_ != nullptr) {
        char buffer[kTranslationBufferSize];
        const std::size_t written = translateCallback_(translateContext_, buffer, sizeof buffer,
                                                       languages.c_str(), key.c_str());
        if (written != 0) {
            // A callback that claims more than the buffer holds gets the buffer, no more.
            return std::string(buffer, std::min(written, sizeof buffer));
        }
    }
    throw WebEngineException("No translation");
}

std::string BusinessLogicHelper::address() const {
    return address_;
}

std::uint64_t BusinessLogicHelper::maxContentScanSize() const {
    return maxContentScanSize_;
}

bool BusinessLogicHelper::carriesTLS() const {
    return carriesTLS_;
}

std::unique_ptr<BusinessLogicTransaction> BusinessLogicHelper::createIPBL() {
    if (ipCallback_ == nullptr || address_.empty()) {
        return nullptr;
    }
    // The count grows even when no logic is made, so a second one is never made later.
    if (ipLogicCount_++ != 0) {
        return nullptr;
    }
    return make(factories_.ipLogic, *this);
}

std::unique_ptr<BusinessLogicTransaction> BusinessLogicHelper::createURLBL() {
    return urlCallback_ == nullptr ? nullptr : make(factories_.urlLogic, *this);
}

std::unique_ptr<BusinessLogicTransaction> BusinessLogicHelper::createContentBL() {
    return scanCallback_ == nullptr ? nullptr : make(factories_.contentLogic, *this);
}

std::unique_ptr<BusinessLogicTransaction> BusinessLogicHelper::createStreamingBL() {
    return make(factories_.streamingLogic, *this);
}

std::unique_ptr<Transaction> BusinessLogicHelper::createHTTPProtocol() {
    return std::make_unique<HTTPProtocolHandler>(*this);
}

std::unique_ptr<Transaction> BusinessLogicHelper::overIPLogic(std::unique_ptr<Transaction> below) {
    return stack(createIPBL(), std::move(below));
}

// Connection rules 2 to 4: a ClientHello, or an HTTP request line. None otherwise.
std::unique_ptr<Transaction> BusinessLogicHelper::chainOfClassifiedBytes(const char* bytes,
                                                                         std::size_t count) {
    const int classification = isSSL(bytes, count);
    carriesTLS_ = classification == kClientHelloWithServerName ||
                  classification == kClientHelloWithoutServerName;
    if (classification == kClientHelloWithServerName) {
        return overIPLogic(stack(std::make_unique<SNITransaction>(*this, false),
                                 std::make_unique<SimpleFilter>()));
    }
    if (classification == kClientHelloWithoutServerName) {
        return overIPLogic(std::make_unique<SimpleFilter>());
    }
    if (scanFirstLine(bytes, count).isRequest) {
        return overIPLogic(createHTTPProtocol());
    }
    return nullptr;
}

// Connection rule 5: the same rules for what follows a fixed-size prefix.
std::unique_ptr<Transaction> BusinessLogicHelper::prefixedChain(const char* bytes,
                                                                std::size_t count) {
    const std::size_t prefixSize = ApplePC::size();
    if (count <= prefixSize) {
        return nullptr;
    }
    std::unique_ptr<Transaction> classified =
        chainOfClassifiedBytes(bytes + prefixSize, count - prefixSize);
    if (!classified) {
        return nullptr;
    }
    return stack(std::make_unique<ApplePC>(prefixSize), std::move(classified));
}

std::unique_ptr<Transaction> BusinessLogicHelper::createProtocolChain(const char* bytes,
                                                                      std::size_t count) {
    if (bytes == nullptr) {
        return overIPLogic(std::make_unique<SimpleFilter>());
    }
    if (std::unique_ptr<Transaction> chain = chainOfClassifiedBytes(bytes, count)) {
        return chain;
    }
    if (std::unique_ptr<Transaction> chain = prefixedChain(bytes, count)) {
        return chain;
    }
    // Rule 6 (wait) has no byte limit of its own; the head limit bounds it.
    const FirstLineScan line = scanFirstLine(bytes, count);
    if (isSSL(bytes, count) == kTooFewBytes || !line.complete) {
        if (count > kMaxHeadBytes) {
            throw WebEngineException("First line too long");
        }
        return nullptr;
    }
    if (isUnreadableRequest(bytes, line)) {
        throw WebEngineException("Unreadable request line");
    }
    return overIPLogic(std::make_unique<SimpleFilter>());
}

std::unique_ptr<Transaction> BusinessLogicHelper::createHTTPTransactionChain(const char* bytes,
                                                                             std::size_t count) {
    if (bytes == nullptr) {
        return nullptr;
    }
    const int classification = isSSL(bytes, count);
    if (classification == kClientHelloWithServerName) {
        return stack(std::make_unique<SNITransaction>(*this, true),
                     std::make_unique<SimpleTransaction>());
    }
    if (classification == kClientHelloWithoutServerName) {
        return std::make_unique<SimpleTransaction>();
    }
    const FirstLineScan line = scanFirstLine(bytes, count);
    if (line.isRequest) {
        std::unique_ptr<Transaction> chain = std::make_unique<HTTPTransaction>(*this);
        chain = stack(createContentBL(), std::move(chain));
        chain = stack(createStreamingBL(), std::move(chain));
        return stack(createURLBL(), std::move(chain));
    }
    if (classification == kTooFewBytes) {
        return nullptr;
    }
    if (line.complete) {
        if (isUnreadableRequest(bytes, line)) {
            throw WebEngineException("Unreadable request line");
        }
        return std::make_unique<SimpleTransaction>();
    }
    // A request line may be long; bytes that cannot be one pass once it is plain they are not.
    if (isPrintableSoFar(bytes, line) || beginsAsRequest(bytes, line)) {
        if (count > kMaxHeadBytes) {
            throw WebEngineException("Request line too long");
        }
        return nullptr;
    }
    if (count >= kUndecidedTransactionBytes) {
        return std::make_unique<SimpleTransaction>();
    }
    return nullptr;
}

} // namespace ZTK
