#include "web/engine/http/http_transaction.h"

#include "web/engine/http/http_request.h"
#include "web/engine/http/http_response.h"
#include "web/engine/scan_services.h"
#include "web/engine/string_util.h"

#include <algorithm>
#include <vector>

namespace ZTK {

namespace {

constexpr const char* kMethodConnect = "connect";
constexpr const char* kMethodOptions = "options";
constexpr const char* kSwitchingProtocols = "101";
// "https://": room reserved so that the scheme goes in without another allocation.
constexpr std::size_t kLongestSchemePrefix = 8;

// 1xx but 101: the server's final response is still to come.
bool isInterim(const Response& response) {
    const std::string code = response.getCode();
    return code.size() == 3 && code[0] == '1' && code[1] >= '0' && code[1] <= '9' &&
           code[2] >= '0' && code[2] <= '9' && code != kSwitchingProtocols;
}

} // namespace

struct HTTPTransaction::Impl {
    ScanServices& services;
    Request request;
    // Oldest first: interim responses not yet delivered, then the one being read. Never empty.
    std::vector<std::unique_ptr<Response>> responses;

    Impl(ScanServices& scanServices, Transaction* owner) : services(scanServices) {
        responses.push_back(std::make_unique<Response>(owner));
    }

    // The first response still reading, else the newest.
    Response& responseIn() const {
        for (const auto& response : responses) {
            if (response->needsInput()) {
                return *response;
            }
        }
        return *responses.back();
    }

    // The first response with bytes for the client or still reading, else the newest.
    Response& responseOut() const {
        for (const auto& response : responses) {
            if (response->hasOutput() || response->needsInput()) {
                return *response;
            }
        }
        return *responses.back();
    }

    Response& responsePayload() const { return *responses.back(); }

    std::size_t responseBytesAvailable() const {
        std::size_t available = 0;
        for (const auto& response : responses) {
            available += response->bytesAvailable();
        }
        return available;
    }

    // After an interim response is complete, the next one is read into a new response (which
    // knows the transaction, so that a HEAD's final response has no body). Interim responses
    // already delivered are dropped, so a server sending many costs no memory.
    bool startNextResponse(Transaction* owner) {
        const Response& newest = *responses.back();
        if (newest.needsInput() || !newest.isMetadataComplete() || !isInterim(newest)) {
            return false;
        }
        std::erase_if(responses, [](const std::unique_ptr<Response>& response) {
            return !response->needsInput() && !response->hasOutput();
        });
        responses.push_back(std::make_unique<Response>(owner));
        return true;
    }
};

class HTTPTransaction::Hand : public Flow {
  public:
    explicit Hand(Impl& impl) : impl_(impl) {}

    virtual Message& in() const = 0;
    virtual Message& out() const = 0;

    bool needsInput() const override { return in().needsInput(); }
    void eos() override { in().eos(); }
    bool hasOutput() const override { return out().hasOutput(); }
    std::size_t bytesAvailable() const override { return out().bytesAvailable(); }
    std::size_t output(char* buffer, std::size_t capacity) override {
        return out().output(buffer, capacity);
    }
    std::size_t size() const override { return out().size(); }
    std::size_t content(char* buffer, std::size_t capacity, std::uint64_t offset) const override {
        return out().content(buffer, capacity, offset);
    }

  protected:
    Impl& impl_;
};

class HTTPTransaction::LeftHand final : public Hand {
  public:
    using Hand::Hand;

    Message& in() const override { return impl_.request; }
    Message& out() const override { return impl_.responseOut(); }

    std::size_t input(const char* data, std::size_t count) override {
        return impl_.request.input(data, count);
    }
    std::size_t bytesAvailable() const override { return impl_.responseBytesAvailable(); }
    std::size_t size() const override { return impl_.responsePayload().size(); }
    std::size_t content(char* buffer, std::size_t capacity, std::uint64_t offset) const override {
        return impl_.responsePayload().content(buffer, capacity, offset);
    }
};

class HTTPTransaction::RightHand final : public Hand {
  public:
    RightHand(Impl& impl, Transaction* owner) : Hand(impl), owner_(owner) {}

    Message& in() const override { return impl_.responseIn(); }
    Message& out() const override { return impl_.request; }

    // Bytes after an interim response go on into the next one.
    std::size_t input(const char* data, std::size_t count) override {
        std::size_t taken = impl_.responseIn().input(data, count);
        while (impl_.startNextResponse(owner_) && taken < count) {
            taken += impl_.responseIn().input(data + taken, count - taken);
        }
        return taken;
    }

  private:
    Transaction* owner_;
};

HTTPTransaction::HTTPTransaction(ScanServices& services)
    : impl_(std::make_unique<Impl>(services, this)), left_(std::make_unique<LeftHand>(*impl_)),
      right_(std::make_unique<RightHand>(*impl_, this)) {}

HTTPTransaction::~HTTPTransaction() {
    left_.reset();
    right_.reset();
    impl_.reset();
}

Flow* HTTPTransaction::left() {
    return left_.get();
}

Flow* HTTPTransaction::right() {
    return right_.get();
}

HTTPParts* HTTPTransaction::httpParts() {
    return this;
}

// Asked by more than one layer of every exchange: the text is built in one string that the URI
// then owns, and the scheme goes in front of it in place.
URI HTTPTransaction::getUri() const {
    const Request& request = impl_->request;
    std::string text;
    if (request.hasField("Host")) {
        text = request.getFieldValue("Host");
        text.resize(std::min(text.find(':'), text.size()));
    } else {
        text = impl_->services.address();
    }
    const std::string method = request.getMethod();
    std::string resource =
        StringUtil::caseInsensitiveEquals(method, kMethodOptions) ? "/" : request.getResource();
    if (resource.empty()) {
        resource.push_back('/');
    }
    if (resource.front() != '/') {
        text = std::move(resource);
    } else {
        text.reserve(text.size() + resource.size() + kLongestSchemePrefix);
        text += resource;
    }
    URI uri(std::move(text));
    if (uri.scheme().empty()) {
        uri.setScheme(StringUtil::caseInsensitiveEquals(method, kMethodConnect) ? "https" : "http");
    }
    return uri;
}

Request& HTTPTransaction::getRequest() {
    return impl_->request;
}

Response& HTTPTransaction::getResponse() {
    return impl_->responsePayload();
}

} // namespace ZTK
