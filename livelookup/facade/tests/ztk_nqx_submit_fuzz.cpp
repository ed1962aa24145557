// Fuzzes the facade's validation and split of lookup addresses (over Tavrel::Uri and ZTKURL)
// with arbitrary text, as an IP and as a URL lookup, through submitQuery against the recording
// fake: a submit never crashes, refuses with 14 exactly what the split refuses, and what reaches
// the library is a non-empty ASCII host below 255 characters.

#include "livelookup/facade/tests/recording_nqx_library.h"
#include "livelookup/facade/ztk_nqx_interface.h"
#include "platform/log/capture.h"

#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tavrel::log::ScopedLogCapture* capture = new tavrel::log::ScopedLogCapture();
    static auto shared = std::make_shared<tavrel::testing::RecordingNQXLibrary::Shared>();
    static auto* facade =
        new tavrel::ZTKNQXInterface(std::make_unique<tavrel::testing::RecordingNQXLibrary>(shared));
    const std::string address(reinterpret_cast<const char*>(data), size);
    for (const bool isUrl : {false, true}) {
        shared->calls.clear();
        const tavrel::ZTKNQXLookupTarget target = tavrel::ZTKNQXSplitLookupAddress(isUrl, address);
        std::uint32_t queryId = 0;
        const int code = facade->submitQuery(isUrl, &address, &queryId);
        require(code == target.code);
        require(code == 0 || code == PMV_RETURN_ERROR_INVALID_URI);
        require(shared->calls.size() == (code == 0 ? 1u : 0u));
        if (code == 0) {
            require(!target.host.empty() && target.host.size() < 255);
            for (const char character : target.host) {
                require(static_cast<unsigned char>(character) < 128);
            }
            require(!target.path || !target.path->empty());
        }
    }
    capture->clear();
    return 0;
}
