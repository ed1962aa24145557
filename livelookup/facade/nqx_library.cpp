/*
 * Hands each facade call straight to the matching nqx3 function and returns that function's code
 * unchanged, so validation, retries and logging have to happen in the caller. The forwarding
 * object has no fields: two of them would drive the same nqx3 functions, and destroying one stops
 * nothing by itself.
 */
#include "livelookup/facade/nqx_library.h"

namespace tavrel {
namespace {

class NQXServiceLibrary final : public NQXLibrary {
  public:
    int setAttributeUnsigned(std::uint32_t id, std::uint32_t value) override {
        return nqx3_set_attribute_unsigned(id, value);
    }
    int setAttributeString(std::uint32_t id, const std::string& text) override {
        // Only a pointer crosses over, without a length, so text behind an embedded NUL is lost to
        // the library.
        return nqx3_set_attribute_string(id, text.c_str());
    }
    int getAttributeString(std::uint32_t id, char* buffer, std::uint32_t* length) override {
        return nqx3_get_attribute_string(id, buffer, length);
    }
    int init(std::uint64_t memorySize, NQX3_RESPONSE_CALLBACK responseCallback) override {
        return nqx3_init(memorySize, responseCallback);
    }
    int start() override { return nqx3_start(); }
    int stop() override { return nqx3_stop(); }
    int requestUrl(std::uint32_t* requestId, const char* host, std::uint32_t hostLength,
                   const char* path, std::uint32_t pathLength) override {
        // The interface offers no counterpart to the last two parameters; both kinds of request
        // pass null there.
        return nqx3_request_url(requestId, host, hostLength, path, pathLength, nullptr, nullptr);
    }
    int requestIp(std::uint32_t* requestId, const char* address,
                  std::uint32_t addressLength) override {
        return nqx3_request_ip(requestId, address, addressLength, nullptr, nullptr);
    }
    int responseCheck(std::uint32_t requestId, char* description, std::uint32_t* descriptionLength,
                      std::uint32_t flags) override {
        return nqx3_response_check(requestId, description, descriptionLength, flags);
    }
};

} // namespace

std::unique_ptr<NQXLibrary> makeNQXServiceLibrary() {
    return std::make_unique<NQXServiceLibrary>();
}

} // namespace tavrel
