// Feeds arbitrary bytes as a WWW-Authenticate or Proxy-Authenticate value to the challenge
// parser: a parsed scheme is one token of letters, digits, "-" and "_".
#include "autoupdate/url/gw_url.h"

#include <cctype>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const auto challenge = tavrel::autoupdate::gw_url_parse_challenge(value);
    if (challenge) {
        if (challenge->scheme.empty() || challenge->realm.size() > size) {
            std::abort();
        }
        for (const char c : challenge->scheme) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
                std::abort();
            }
        }
    }
    return 0;
}
