// Fuzzes the road of an Accept-Language value to a localization: getPreferredLanguages of any
// text, then the translate callback's tag checks on each listed tag. A tag that passes is short
// letters and digits joined by "-", and so is its folder name: nothing of a path can get through.

#include "web/engine/blockpage/blockpage_constructor.h"
#include "web/proxy/block_page_texts.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool folderCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string field(reinterpret_cast<const char*>(data), size);
    const std::string list = ZTK::getPreferredLanguages(field);
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const std::string_view tag = std::string_view(list).substr(start, comma - start);
        if (tavrel::web::isLanguageTag(tag)) {
            check(!tag.empty());
            const std::string folder = tavrel::web::transcodeLanguageCode(tag);
            for (const char c : folder) {
                check(folderCharacter(c));
            }
            check(folder.find("..") == std::string::npos);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    char buffer[8];
    const std::size_t copied = tavrel::web::copyTranslation(field, buffer, sizeof buffer);
    check(copied < sizeof buffer && buffer[copied] == '\0');
    return 0;
}
