// Feeds arbitrary text to decryptString, which reads credential strings from settings and
// management files; and obscures the same text, whose reading must survive a second round trip
// unchanged (invalid UTF-8 is replaced on the first).
#include "foundation/crypto/kbqcoder.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tavrel::decryptString(text, tavrel::KBQKey);

    const std::string obscured = tavrel::encryptString(text, tavrel::KBQKey);
    if (obscured.empty()) {
        return 0;
    }
    const std::string once = tavrel::decryptString(obscured, tavrel::KBQKey);
    const std::string twice =
        tavrel::decryptString(tavrel::encryptString(once, tavrel::KBQKey), tavrel::KBQKey);
    if (once != twice) {
        std::abort();
    }
    return 0;
}
