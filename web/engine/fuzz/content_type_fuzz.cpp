// Fuzzes content type detection with the daemon's magic.mime: the first byte chooses the
// encoding name ("gzip", "deflate", none) or has the rest gzip'd and labelled so, so that the
// inflated bytes are the fuzzer's too. Every answer is a type text; memory and time per input are
// bounded by the run's limits (scripts/fuzz passes them).

#include "web/engine/contenttype/magic.h"
#include "web/engine/tests/compressed_samples.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
namespace {

const ZTK::Magic& magic() {
    static const ZTK::Magic detector(TAVREL_WEBD_MAGIC_FILE);
    return detector;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* encoding = nullptr;
    switch (data[0] % 4) {
    case 0:
        encoding = "gzip";
        break;
    case 1:
        encoding = "deflate";
        break;
    case 2:
        break;
    default:
        encoding = "gzip";
        body = compressed::deflated(body, compressed::Wrapper::Gzip);
        break;
    }
    // A copy of exactly the bytes, so that a read past them is caught.
    const std::vector<char> copy(body.begin(), body.end());
    const std::string type = magic().type(encoding, copy.data(), copy.size());
    if (type.empty()) {
        std::abort();
    }
    return 0;
}
