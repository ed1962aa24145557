/*
 * Compares and fills the fixed-size records of the wire format. Texts sit in 1024-byte fields that
 * are compared up to their NUL and written with a zeroed tail.
 */
#include "clients/autoupdate/update_message.h"

#include "platform/plist/utf8.h"

#include <cstring>

namespace tavrel::autoupdate {
namespace {

bool textDiffers(const char (&a)[kGWTextSize], const char (&b)[kGWTextSize]) {
    // The size bounds the read when a field has no NUL.
    return std::strncmp(a, b, kGWTextSize) != 0;
}

} // namespace

bool gw_record_differs(const GWStatusRecord& a, const GWStatusRecord& b) {
    if (a.state != b.state || a.server.type != b.server.type ||
        textDiffers(a.server.url, b.server.url) || a.trigger != b.trigger) {
        return true;
    }
    // Both states are equal by now, so a's state picks the union member for both records; copy has
    // the same type as download and is read through it.
    if (gw_state_transfers(a.state)) {
        const GWTransfer& x = a.information.download;
        const GWTransfer& y = b.information.download;
        return textDiffers(x.path, y.path) || x.total != y.total || x.current != y.current ||
               x.files != y.files || x.file != y.file;
    }
    if (gw_state_has_word(a.state)) {
        return a.information.word != b.information.word;
    }
    return false;
}

std::size_t gw_utf8_prefix(std::string_view text, std::size_t limit) {
    return pl::utf8PrefixLength(text, limit);
}

void gw_copy_text(char (&field)[kGWTextSize], std::string_view text) {
    // At most 1023 bytes are taken, so the memset has at least the NUL to write; it also clears
    // what a longer, earlier text left.
    const std::size_t length = pl::utf8PrefixLength(text, kGWTextSize - 1);
    std::memcpy(field, text.data(), length);
    std::memset(field + length, 0, kGWTextSize - length);
}

GWMessage gw_message(std::uint32_t word) {
    GWMessage message;
    std::memset(&message, 0, sizeof message);
    message.word = word;
    return message;
}

} // namespace tavrel::autoupdate
