// Feeds arbitrary header lines (one per line feed) to the stream's header capture, which takes
// what a server or proxy sends before anything else looks at it: every field it keeps must be
// findable by its name, and a status stays within three digits.
#include "autoupdate/stream/kvq_read_stream.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tavrel::autoupdate::KVQHTTPResponseHeader header;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
        tavrel::autoupdate::KVQHTTPResponseHeaderAddLine(header, bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    if (header.status < 0 || header.status > 999) {
        std::abort();
    }
    for (const auto& [name, value] : header.fields) {
        if (name.empty() || !header.field(name).has_value()) {
            std::abort();
        }
    }
    return 0;
}
