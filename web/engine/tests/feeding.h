// Test helpers: offer bytes to a flow the way a pump does, in given pieces, stopping at the
// first piece the flow does not take whole; then read back what it gives. And a transaction
// that only knows its request.
#pragma once

#include "web/engine/exception.h"
#include "web/engine/filter.h"
#include "web/engine/flow.h"
#include "web/engine/http/http_request.h"
#include "web/engine/http/http_response.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace feeding {

// Piece sizes that cut bytes of this length whole, byte by byte, and in two at every position.
inline std::vector<std::vector<std::size_t>> everySplit(std::size_t length) {
    std::vector<std::vector<std::size_t>> splits{{length}, std::vector<std::size_t>(length, 1)};
    for (std::size_t at = 1; at < length; ++at) {
        splits.push_back({at, length - at});
    }
    return splits;
}

inline std::string describe(const std::vector<std::size_t>& pieces) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size() && i < 4; ++i) {
        text += std::to_string(pieces[i]) + " ";
    }
    return pieces.size() > 4 ? text + "... (" + std::to_string(pieces.size()) + " pieces)" : text;
}

struct Fed {
    std::size_t consumed = 0;
    bool raised = false;
    std::string error;
};

// Each piece is a copy of exactly its bytes, so that a read past it is caught by the sanitizer.
inline Fed feed(ZTK::Flow& flow, const std::string& bytes, const std::vector<std::size_t>& pieces,
                const std::function<void()>& afterEachInput = {}) {
    Fed fed;
    std::size_t at = 0;
    try {
        for (const std::size_t piece : pieces) {
            if (at >= bytes.size() || !flow.needsInput()) {
                break;
            }
            const std::size_t size = std::min(piece, bytes.size() - at);
            const std::vector<char> copy(bytes.begin() + at, bytes.begin() + at + size);
            const std::size_t used = flow.input(copy.data(), copy.size());
            fed.consumed += used;
            at += used;
            if (afterEachInput) {
                afterEachInput();
            }
            if (used < size) {
                break;
            }
        }
    } catch (const ZTK::WebEngineException& e) {
        fed.raised = true;
        fed.error = e.what();
    }
    return fed;
}

inline std::string contentFrom(const ZTK::Flow& flow, std::uint64_t offset) {
    std::string bytes(flow.size() + 16, '\0');
    bytes.resize(flow.content(bytes.data(), bytes.size(), offset));
    return bytes;
}

// A transaction that only knows its request, for the responses that look at its method; its
// response stays empty.
class RequestOnly : public ZTK::Transaction, public ZTK::HTTPParts {
  public:
    explicit RequestOnly(const std::string& requestHead) {
        request_.input(requestHead.data(), requestHead.size());
    }
    ZTK::Flow* left() override { return nullptr; }
    ZTK::Flow* right() override { return nullptr; }
    ZTK::HTTPParts* httpParts() override { return this; }
    ZTK::URI getUri() const override { return ZTK::URI(); }
    ZTK::Request& getRequest() override { return request_; }
    ZTK::Response& getResponse() override { return response_; }

  private:
    ZTK::Request request_;
    ZTK::Response response_;
};

} // namespace feeding
