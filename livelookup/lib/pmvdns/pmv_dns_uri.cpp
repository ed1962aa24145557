// The URL-to-name encoding of the lookup protocol; the protocol engine's encoder builds its names
// from the pieces here too.
#include "livelookup/lib/pmv/buffer/pmv_string.h"
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmvdns/pmv_dns.h"
#include "livelookup/lib/sha1/tavrel_sha1.h"

#include <cctype>
#include <cstring>

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr std::size_t HASHED_PATH_LENGTH = 2 + 2 * TAVREL_SHA1_DIGEST_SIZE; // "1." + 40 digits

// ASCII letters and digits only, whatever the process's locale says.
bool is_copied(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9');
}

} // namespace

// Writes the label count, a dot, and the path cut into labels of at most 63 characters, and
// returns the length, or 0 if it doesn't fit. A path of one space gives "1.x-20". The result has
// no NUL or closing dot and isn't rotated yet. The last byte of capacity stays unused, and a
// failed call may leave part of a name in output. Pass a non-empty path: the count starts at 1, so
// an empty one would still be counted as a label.
std::size_t pmv_dns_uri_encode_path(char* output, std::size_t capacity, const char* path,
                                    std::size_t length) {
    // Each path byte yields at least one output byte, so a path longer than capacity can be
    // refused before the loop.
    if (capacity < 2 || capacity < length) {
        return 0;
    }
    output[0] = '0';
    output[1] = '.';
    std::size_t written = 2;
    std::size_t label_length = 0;
    unsigned labels = 1;
    char item[4];
    for (std::size_t at = 0; at < length; ++at) {
        const auto byte = static_cast<unsigned char>(path[at]);
        std::size_t item_length = 0;
        if (is_copied(byte)) {
            item[item_length++] = static_cast<char>(byte);
        } else {
            // An escape right after a literal x takes the prefix too, because the decoder drops
            // the one x before a hyphen. "x y" becomes "xx-20y"; as "x-20y" it would decode to "
            // y" and lose the x.
            const bool after_x = at > 0 && path[at - 1] == 'x';
            if (label_length == 0 || after_x) {
                item[item_length++] = 'x';
            }
            item[item_length++] = '-';
            item[item_length++] = HEX_DIGITS[byte >> 4];
            item[item_length++] = HEX_DIGITS[byte & 0x0F];
        }
        // An item is never split over two labels: with 61 characters in the label, the 3 of "-20"
        // would make 64, so a dot is written and the item opens the next label.
        if (label_length + item_length > PMV_DNS_MAX_LABEL_LENGTH) {
            if (written + 1 >= capacity) {
                return 0;
            }
            output[written++] = '.';
            ++labels;
            label_length = 0;
            if (item[0] == '-') { // an escape that starts a label takes its "x" form
                // Only a three-character escape gets here, so the shifted text just fills item. An
                // escape that already has its x is left as it is.
                std::memmove(item + 1, item, item_length);
                item[0] = 'x';
                ++item_length;
            }
        }
        if (written + item_length >= capacity) {
            return 0;
        }
        std::memcpy(output + written, item, item_length);
        written += item_length;
        label_length += item_length;
    }
    // The count is a single hexadecimal digit, so 16 or more labels can't be expressed and the
    // path is refused.
    if (labels > 15) {
        return 0;
    }
    output[0] = HEX_DIGITS[labels];
    return written;
}

// Writes "1." and the path's SHA-1 as 40 hexadecimal digits, with no NUL or closing dot, or
// returns 0 if the digest fails. It takes no capacity, so the caller must have made sure of 42
// bytes. The path can't be recovered: decoding yields the digits in its place.
std::size_t pmv_dns_uri_encode_hashed_path(char* output, const char* path, std::size_t length) {
    unsigned char digest[TAVREL_SHA1_DIGEST_SIZE];
    if (tavrel_sha1(path, length, digest) == nullptr) {
        return 0;
    }
    output[0] = '1';
    output[1] = '.';
    for (std::size_t at = 0; at < TAVREL_SHA1_DIGEST_SIZE; ++at) {
        output[2 + 2 * at] = HEX_DIGITS[digest[at] >> 4];
        output[3 + 2 * at] = HEX_DIGITS[digest[at] & 0x0F];
    }
    return HASHED_PATH_LENGTH;
}

// Writes the host right-aligned into [area, area + room) from its last character backwards and
// moves it to the start of the area.
std::size_t pmv_dns_uri_encode_host(char* area, std::size_t room, const char* host,
                                    std::size_t length) {
    // One trailing dot, as in "a.com.", is removed. A second one meets the loop as an empty label
    // and is refused.
    if (length > 0 && host[length - 1] == '.') {
        --length;
    }
    std::size_t position = room; // next byte is written at position - 1
    std::size_t label_length = 0;
    std::size_t kept_up_to = room; // start of the last whole label written
    bool whole_label_written = false;
    // Working from the end makes a host that is too long keep its last labels:
    // "aaa.bbb.ccc.ddd.eee" in 8 bytes gives "ddd.eee".
    for (std::size_t at = length; at > 0; --at) {
        char byte = host[at - 1];
        if (byte == '[' || byte == ']') {
            continue;
        }
        if (byte == '.') {
            // label_length is 0 for two dots in a row, and at is 1 for a dot that opens the host.
            // Both would leave an empty label.
            if (label_length == 0 || at == 1) {
                PMVL(3, PMV_LOG_NO_ID, "Query contains a label that's too short");
                return 0;
            }
            // Recorded before the dot is written, so going back to kept_up_to removes that dot as
            // well.
            kept_up_to = position;
            whole_label_written = true;
            if (position == 0) {
                break; // out of room exactly at a dot: the whole labels stay
            }
            area[--position] = '.';
            label_length = 0;
            continue;
        }
        // Tested before the room check, so an overlong label whose 63 characters just filled the
        // area is still followed to its dot and counts as whole.
        if (label_length == PMV_DNS_MAX_LABEL_LENGTH) {
            continue; // a label keeps only its last 63 characters
        }
        if (position == 0) {
            if (whole_label_written) {
                position = kept_up_to; // drop the partly written label
            }
            break;
        }
        // "[::1]" becomes "--1". The decoder has no step that restores colons or brackets.
        if (byte == ':') {
            byte = '-';
        }
        area[--position] = byte;
        ++label_length;
    }
    if (label_length == 0 && !whole_label_written) {
        PMVL(3, PMV_LOG_NO_ID, "Query contains a label that's too short");
        return 0;
    }
    // A dot is left in front when only brackets stand before it, as in "[].com", which gives
    // "com".
    if (position < room && area[position] == '.') {
        ++position; // the dot before a dropped label
    }
    const std::size_t written = room - position;
    std::memmove(area, area + position, written);
    return written;
}

// Writes the path's label count, the path labels and the host labels, then rotates the whole name:
// "h/a.b" becomes "1.a-2eb.h" and then "1.n-2ro.u". A host without a path stands alone. The
// closing NUL isn't counted in *length_out, which is 0 when an error is returned.
int pmv_dns_uri_encode(char* output, std::size_t capacity, std::size_t* length_out, const char* url,
                       std::size_t url_length) {
    PMVE(5, PMV_LOG_NO_ID, "(url=%.*s)", static_cast<int>(url_length), url);
    *length_out = 0;
    const char* slash =
        url_length > 0 ? static_cast<const char*>(std::memchr(url, '/', url_length)) : nullptr;
    const std::size_t host_length = slash != nullptr ? slash - url : url_length;
    const char* path = slash != nullptr ? slash + 1 : nullptr;
    const std::size_t path_length = slash != nullptr ? url_length - host_length - 1 : 0;
    if (capacity < 2) {
        PMVL(1, PMV_LOG_NO_ID, "Can't write outside of output buffer (encoded)");
        return PMV_RETURN_ERROR_INVALID_URI;
    }
    const std::size_t usable = capacity - 1; // room for the NUL
    std::size_t written = 0;
    if (path_length > 0) {
        // The path gets what the whole host would leave, so a long path is hashed before the
        // host is cut.
        const std::size_t path_room = usable > host_length + 1 ? usable - host_length - 1 : 0;
        // The added 1 makes up for the byte that pmv_dns_uri_encode_path leaves unused. With
        // capacity 255 and a host of 99 characters, path_room is 254 - 99 - 1 = 154.
        written = pmv_dns_uri_encode_path(output, path_room + 1, path, path_length);
        if (written == 0) {
            // The hashed path takes 42 bytes, and the dot and at least one host byte make 44.
            // pmv_dns_uri_encode_hashed_path relies on this test for its room.
            if (capacity <= NQX2_CHECKSUM_BINARY_SIZE || usable < HASHED_PATH_LENGTH + 2) {
                PMVL(1, PMV_LOG_NO_ID, "Can't write outside of output buffer (encoded)");
                return PMV_RETURN_ERROR_INVALID_URI;
            }
            written = pmv_dns_uri_encode_hashed_path(output, path, path_length);
            if (written == 0) {
                return PMV_RETURN_ERROR_INVALID_URI;
            }
        }
        output[written++] = '.';
    }
    if (written >= usable) {
        PMVL(1, PMV_LOG_NO_ID, "Can't write outside of output buffer (encoded)");
        return PMV_RETURN_ERROR_INVALID_URI;
    }
    std::size_t host_written =
        pmv_dns_uri_encode_host(output + written, usable - written, url, host_length);
    if (host_written == 0) {
        return PMV_RETURN_ERROR_INVALID_URI;
    }
    if (path_length == 0 && std::isdigit(static_cast<unsigned char>(output[0])) != 0) {
        // A host part starting with a digit must not read as a label count: "0." goes first.
        if (usable < 3) {
            PMVL(1, PMV_LOG_NO_ID, "Can't write outside of output buffer (encoded)");
            return PMV_RETURN_ERROR_INVALID_URI;
        }
        // If the shifted host wouldn't fit, it is encoded again in the smaller room, which drops
        // whole labels from the front where a plain cut could split one.
        if (host_written + 2 > usable) {
            host_written = pmv_dns_uri_encode_host(output + 2, usable - 2, url, host_length);
            if (host_written == 0) {
                return PMV_RETURN_ERROR_INVALID_URI;
            }
        } else {
            std::memmove(output + 2, output, host_written);
        }
        output[0] = '0';
        output[1] = '.';
        written = 2;
    }
    written += host_written;
    output[written] = '\0';
    // Rotation comes last because the digit test and the escape rules work on plain text. Digits,
    // dots and hyphens don't change, so the label count stays readable.
    pmv_strn_rot13_in_place(output, written);
    *length_out = written;
    return PMV_RETURN_OK;
}

namespace {

std::size_t count_labels(const char* name, std::size_t length) {
    // One more than the number of dots, so empty labels count too: "a." gives 2.
    std::size_t labels = length > 0 ? 1 : 0;
    for (std::size_t at = 0; at < length; ++at) {
        labels += name[at] == '.' ? 1 : 0;
    }
    return labels;
}

// Bounded writer over the caller's buffer, which it doesn't own. put() holds one byte back so that
// finish() has room for the NUL; this needs a capacity of at least 1, which the decoder checks
// first.
class DecodeOutput {
  public:
    DecodeOutput(char* output, std::size_t capacity) : output_(output), capacity_(capacity) {}
    bool put(char byte) {
        if (written_ + 1 >= capacity_) {
            return false;
        }
        output_[written_++] = byte;
        return true;
    }
    std::size_t finish() {
        output_[written_] = '\0';
        return written_;
    }

  private:
    char* output_;
    std::size_t capacity_;
    std::size_t written_ = 0;
};

int output_full() {
    PMVL(1, PMV_LOG_NO_ID, "Can't write outside of output buffer (decoded)");
    return PMV_RETURN_ERROR_INVALID_URI;
}

} // namespace

// Turns a rotated name back into host, slash and path, so "1.n-2ro.u" gives "h/a.b". consumed_out
// may be null; it receives the full length on success and 0 otherwise. On refusal *length_out is 0
// and output may hold partial text without a NUL.
int pmv_dns_uri_decode(char* output, std::size_t capacity, std::size_t* length_out,
                       const char* name, std::size_t length, std::size_t* consumed_out) {
    PMVE(5, PMV_LOG_NO_ID, "(name=%.*s)", static_cast<int>(length), name);
    *length_out = 0;
    if (consumed_out != nullptr) {
        *consumed_out = 0;
    }
    if (capacity == 0) {
        return output_full();
    }
    const char* first_dot =
        length > 0 ? static_cast<const char*>(std::memchr(name, '.', length)) : nullptr;
    const std::size_t first_length = first_dot != nullptr ? first_dot - name : length;
    const bool starts_with_digit =
        first_length > 0 && std::isdigit(static_cast<unsigned char>(name[0])) != 0;
    if (first_length == 0 || (starts_with_digit && first_length != 1)) {
        PMVL(4, PMV_LOG_NO_ID,
             "pmv_dns_uri_decode(): Invalid URL: it needs to start with a single digit label, or "
             "a non-digit");
        return PMV_RETURN_ERROR_INVALID_URI;
    }
    std::size_t path_labels = 0;
    std::size_t at = 0;
    if (starts_with_digit) {
        path_labels = static_cast<std::size_t>(name[0] - '0');
        at = first_length + 1;
        const std::size_t labels_left = at < length ? count_labels(name + at, length - at) : 0;
        // The host needs at least one label after the path's.
        if (path_labels >= labels_left) {
            PMVL(4, PMV_LOG_NO_ID,
                 "pmv_dns_uri_decode(): Invalid URL: label count (in first label) '%u.' is "
                 "greater than the number of labels %u",
                 static_cast<unsigned>(path_labels), static_cast<unsigned>(labels_left));
            return PMV_RETURN_ERROR_INVALID_URI;
        }
    }
    // Find where the host starts: after `path_labels` labels.
    std::size_t host_start = at;
    // The count check above leaves at least path_labels dots after at, so memchr finds one in each
    // round.
    for (std::size_t label = 0; label < path_labels; ++label) {
        const char* dot =
            static_cast<const char*>(std::memchr(name + host_start, '.', length - host_start));
        host_start = dot - name + 1;
    }
    DecodeOutput out(output, capacity);
    for (std::size_t host_at = host_start; host_at < length; ++host_at) {
        if (!out.put(
                static_cast<char>(pmv_rot13_char[static_cast<unsigned char>(name[host_at])]))) {
            return output_full();
        }
    }
    if (path_labels > 0 && !out.put('/')) {
        return output_full();
    }
    // The byte at host_start - 1 is the dot that closes the path, so the loop stops before it.
    for (std::size_t path_at = at; path_at + 1 < host_start; ++path_at) {
        const char byte = name[path_at];
        if (byte == '.') {
            continue; // labels of the path join without a separator
        }
        // The escape prefix "x" reads "k" once rotated.
        const bool escape_prefix =
            byte == 'k' && path_at + 1 < host_start && name[path_at + 1] == '-';
        // In "kk-20l" the first k precedes another k and is kept as x; the second precedes the
        // hyphen and is dropped, which gives "x y".
        if (escape_prefix) {
            continue;
        }
        if (byte != '-') {
            if (!out.put(static_cast<char>(pmv_rot13_char[static_cast<unsigned char>(byte)]))) {
                return output_full();
            }
            continue;
        }
        // Both digits must lie before the closing dot. In "1.ab-2.u" the hyphen is at 4 and
        // host_start is 7, so 7 <= 6 fails and the value is forced out of range.
        const std::uint32_t value = path_at + 3 <= host_start - 1
                                        ? pmv_rot13_hex_to_unsigned(name + path_at + 1, 2)
                                        : 0xFFFFFFFF;
        if (value > 0xFF) {
            const int shown = path_at + 3 <= length ? 2 : static_cast<int>(length - path_at - 1);
            PMVL(4, PMV_LOG_NO_ID,
                 "pmv_dns_uri_decode(): Invalid URL: hex value 0x%.*s is not within a (rot13'ed) "
                 "hex range",
                 shown, name + path_at + 1);
            return PMV_RETURN_ERROR_INVALID_URI;
        }
        if (!out.put(static_cast<char>(value))) {
            return output_full();
        }
        // Skips the two digits; the loop's own step moves past the hyphen.
        path_at += 2;
    }
    *length_out = out.finish();
    if (consumed_out != nullptr) {
        *consumed_out = length;
    }
    return PMV_RETURN_OK;
}
