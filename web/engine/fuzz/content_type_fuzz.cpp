// Fuzzes content type detection with the daemon's magic.mime: the first byte chooses the
// encoding name ("gzip", "deflate", none) or has the rest gzip'd and labelled so, so that the
// inflated bytes are the fuzzer's too. Every answer is a type text; memory and time per input are
// bounded by the run's limits (scripts/fuzz passes them).

#include "web/engine/magic.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

const ZTK::Magic& magic() {
    static const ZTK::Magic detector(TAVREL_WEBD_MAGIC_FILE);
    return detector;
}

std::string gzipped(const std::string& bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::abort();
    }
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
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
        body = gzipped(body);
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
