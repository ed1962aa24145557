/*
 * Looks the key up in the installed-product description and falls back to the default wherever a
 * step fails: no readable file, no setting, a value that is not text, or a text that does not
 * parse.
 */
#include "autoupdate/cidsync/transfer_mac_key.h"

#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"

#include <algorithm>
#include <cctype>

namespace tavrel {

std::optional<kbq_key> parseTransferMACKey(std::string_view text) {
    kbq_key key{};
    if (text.size() != key.size() || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        return std::nullopt;
    }
    // The characters are copied, not decoded, so "a" and "A" give different keys.
    std::copy(text.begin(), text.end(), key.begin());
    return key;
}

kbq_key transferMACKey() {
    // The dereference relies on the default being eight hexadecimal digits; keep that when
    // changing it.
    const kbq_key fallback = *parseTransferMACKey(kDefaultTransferMACKey);
    const pl::DecodeResult description = pl::readFile(paths::resolve(paths::kProductDescription));
    if (!description) {
        return fallback;
    }
    const pl::Value* setting = description.value->find(kTransferMACKeySetting);
    const std::string* text = setting != nullptr ? setting->ifString() : nullptr;
    if (text == nullptr) {
        return fallback;
    }
    return parseTransferMACKey(*text).value_or(fallback);
}

} // namespace tavrel
