// Feeds arbitrary bytes as a redirect's Location to the target builder: whatever it accepts is
// an absolute http or https URL naming a host, free of bytes that could end a request line, and
// taken again unchanged.
#include "autoupdate/url/gw_url.h"

#include <cctype>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view location(reinterpret_cast<const char*>(data), size);
    const auto target = tavrel::autoupdate::gw_url_redirect_target(location);
    if (!target) {
        return 0;
    }
    std::string scheme = target->substr(0, target->find("://") + 3);
    for (char& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if ((scheme != "http://" && scheme != "https://") ||
        !tavrel::autoupdate::gw_url_names_host(*target)) {
        std::abort();
    }
    for (const char c : *target) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            std::abort();
        }
    }
    if (tavrel::autoupdate::gw_url_redirect_target(*target) != target) {
        std::abort();
    }
    return 0;
}
