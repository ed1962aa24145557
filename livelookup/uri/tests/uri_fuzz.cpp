// Fuzzes the URI parser and ZTKURL with arbitrary text: parsing either fails with
// std::invalid_argument or gives a URI whose every other operation runs; ZTKURL is valid exactly
// when the parse succeeds; percent escapes undo each other for any bytes.

#include "livelookup/uri/uri.h"
#include "livelookup/uri/ztk_url.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    bool parsed = true;
    try {
        Tavrel::Uri uri(text);
        std::string written = uri.toString();
        written += uri.getAuthority();
        written += uri.getPathEtc();
        std::vector<std::string> segments;
        uri.getPathSegments(segments);
        uri.normalize();
        uri.removeDotSegments(false);
        written += uri.toString();
        Tavrel::Uri copy;
        copy.assign(uri);
        copy.setPathEtc(text);
        try {
            // The text's start as an authority may hold a bad port: that alone may throw.
            copy.setAuthority(text.substr(0, text.find_first_of("/?#")));
        } catch (const std::invalid_argument&) {
        }
        written += copy.toString();
        const Tavrel::Uri scheme_first(uri.getScheme(), text);
        written += scheme_first.toString();
        if (written.size() > 16 * (text.size() + 16)) {
            std::abort();
        }
    } catch (const std::invalid_argument&) {
        parsed = false;
    }
    const tavrel::ZTKURL url(text);
    if (url.isValid() != parsed || url.host().has_value() != parsed ||
        url.path().has_value() != parsed) {
        std::abort();
    }
    const std::string encoded = Tavrel::Uri::encode(text);
    for (const char c : encoded) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            std::abort();
        }
    }
    if (Tavrel::Uri::decode(encoded) != text) {
        std::abort();
    }
    (void)Tavrel::Uri::decode(text);
    return 0;
}
