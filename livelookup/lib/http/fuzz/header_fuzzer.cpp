// Header capture and lookup over fuzzed header lines: the input is split at LF into the lines
// libcurl would deliver, and its first line (up to 64 bytes) is also looked up as a name.
#include "livelookup/lib/http/tavrel_http.h"
#include "livelookup/lib/pmv/log/pmv_log.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pmv_log_set_level(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto connection = std::make_unique<TAVREL_HTTP_CONNECTION>();
    std::memset(static_cast<void*>(connection.get()), 0, sizeof *connection);
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t start = 0;
    for (std::size_t at = 0; at < size; ++at) {
        if (text[at] == '\n' || at + 1 == size) {
            std::vector<char> line(text + start, text + at + 1); // exact copy per line
            on_http_header(line.data(), 1, line.size(), connection.get());
            start = at + 1;
        }
    }
    const std::size_t name_end = std::min<std::size_t>(size, 64);
    std::string name(text, name_end);
    name = name.substr(0, name.find_first_of(std::string("\0\n:", 3)));
    for (std::size_t buffer_size :
         {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{300}}) {
        std::vector<char> buffer(buffer_size);
        tavrel_http_get_header(connection.get(), name.c_str(), buffer.data(), buffer.size());
    }
    return 0;
}
