// Fuzzes ZTK::Request and ZTK::Response with arbitrary bytes offered in arbitrary splits: never
// more is consumed than given, the output is exactly the bytes consumed, and the outcome (raised
// or not, consumed count, words, fields, body size and content) equals that of the whole input
// offered at once. The first byte chooses the message, the method the response answers and
// seeds the split sizes.

#include "web/engine/exception.h"
#include "web/engine/http/http_request.h"
#include "web/engine/http/http_response.h"
#include "web/engine/string_util.h"
#include "web/engine/tests/feeding.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Result {
    bool raised = false;
    std::size_t consumed = 0;
    bool needsInput = false;
    bool complete = false;
    std::string words;
    std::string body;
    std::string output;
};

std::string bodyOf(const ZTK::Message& message) {
    std::string body(std::min<std::size_t>(message.size(), 1 << 20), '\0');
    body.resize(message.content(body.data(), body.size(), 0));
    return body;
}

Result feed(const std::string& bytes, std::uint8_t choice, std::uint32_t seed) {
    static const char* kMethods[] = {"GET", "HEAD", "CONNECT", "POST"};
    feeding::RequestOnly transaction(std::string(kMethods[(choice >> 1) & 3]) +
                                     " / HTTP/1.1\r\n\r\n");
    std::unique_ptr<ZTK::Message> message;
    const bool request = (choice & 1) != 0;
    if (request) {
        message = std::make_unique<ZTK::Request>();
    } else {
        message = std::make_unique<ZTK::Response>(&transaction);
    }
    Result result;
    try {
        std::size_t at = 0;
        while (at < bytes.size() && message->needsInput()) {
            std::size_t piece = bytes.size() - at;
            if (seed != 0) {
                seed = seed * 1103515245u + 12345u;
                piece = std::min<std::size_t>(piece, 1 + (seed >> 16) % 16);
            }
            const std::vector<char> copy(bytes.begin() + at, bytes.begin() + at + piece);
            const std::size_t used = message->input(copy.data(), copy.size());
            check(used <= piece);
            result.consumed += used;
            at += used;
            if (used < piece) {
                break;
            }
        }
    } catch (const ZTK::WebEngineException&) {
        result.raised = true;
        return result;
    }
    result.needsInput = message->needsInput();
    result.complete = message->isMetadataComplete();
    if (request) {
        const auto& r = static_cast<const ZTK::Request&>(*message);
        result.words = r.getMethod() + "|" + r.getResource() + "|" + r.getProtocol() + "|" +
                       (r.isBroken() ? "broken" : "");
    } else {
        const auto& r = static_cast<const ZTK::Response&>(*message);
        result.words = r.getCode() + "|" + r.getDescription();
    }
    if (result.complete) {
        result.words += "|" + message->getFieldValue("content-length") + "|" + message->headers();
    }
    // A head still open holds its bytes back; the end of input releases them.
    message->eos();
    result.body = bodyOf(*message);
    result.output = ZTK::StringUtil::output(*message);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const Result whole = feed(bytes, data[0], 0);
    const Result split = feed(bytes, data[0], data[1] | 0x100u);
    check(whole.raised == split.raised);
    if (whole.raised) {
        return 0;
    }
    check(whole.consumed <= bytes.size());
    check(split.consumed == whole.consumed);
    check(split.needsInput == whole.needsInput);
    check(split.complete == whole.complete);
    check(split.words == whole.words);
    check(split.body == whole.body);
    check(whole.output == bytes.substr(0, whole.consumed));
    check(split.output == whole.output);
    return 0;
}
