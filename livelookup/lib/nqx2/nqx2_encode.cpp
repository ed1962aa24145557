/*
 * Turns a request for a host and an optional path into a dotted query name, packs a name into a
 * DNS TXT query, and matches and unpacks the reply. The name is built as an optional path label,
 * the host and a zone label, with the first two passed through ROT13. A reply should go through
 * nqx2_dns_compare before nqx2_dns_decode, because decoding looks at neither the query ID nor the
 * text of the question. The URL helpers stand apart from that path: one writes normalised copies
 * into caller buffers, the other cuts the caller's string in place. Configuration, statistics and
 * cache TTLs are shared state, reached through the nqx2_internal calls.
 */
#include "livelookup/lib/nqx2/nqx2_encode.h"

#include "livelookup/lib/nqx2/nqx2_internal.h"
#include "livelookup/lib/pmv/buffer/pmv_string.h"
#include "livelookup/lib/pmv/log/pmv_return.h"
#include "livelookup/lib/pmvdns/pmv_dns.h"
#include "platform/text/hex_digit.h"

#include <cstring>

namespace {

constexpr std::uint32_t INVALID = NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
constexpr std::uint32_t IGNORE = NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE;
constexpr std::uint32_t TOO_SHORT = NQX2_ENUM_RETURN_TYPE_ERROR_BUFFER_TOO_SHORT;
// The top two bits of a DNS length byte mark compression pointers, which leaves six bits, so 63 is
// the longest label.
constexpr std::uint32_t LABEL_MAXIMUM = 63;
constexpr std::uint32_t DNS_HEADER_SIZE = 12;
// Lower case, so escapes made here match the ones nqx2_url_normalize copies from its input and
// lowers.
constexpr char HEX[] = "0123456789abcdef";

// Plain ASCII ranges keep the result independent of the locale, and the unsigned parameter puts
// bytes from 0x80 up outside both ranges.
bool is_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
// The unreserved set of URI syntax: these bytes mean the same escaped or not, so
// nqx2_url_normalize can write them bare.
bool is_unreserved(unsigned char c) {
    return is_letter(c) || is_digit(c) || c == '.' || c == '-' || c == '_' || c == '~';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A host reaches the HTTP request line as part of the query name, so only the bytes a host
// name or a bracketed IPv6 literal can hold are accepted.
bool is_host_byte(unsigned char c) {
    return is_letter(c) || is_digit(c) || c == '-' || c == '_' || c == '.' || c == '[' ||
           c == ']' || c == ':';
}

// Gives 0 when the attribute cannot be read. The encoder uses the domain as a length in its size
// budget and does not append its text to the name.
std::uint32_t lookup_domain_length() {
    char domain[128];
    std::uint32_t length = 0;
    if (nqx2_internal_get_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, domain,
                               sizeof domain, &length) != NQX2_OK) {
        return 0;
    }
    return length;
}

// Four dotted decimal octets, written reversed into `output`; the length, or 0 when invalid.
std::uint32_t reverse_ipv4(const char* text, std::uint32_t length, char* output) {
    const char* starts[4];
    std::uint32_t lengths[4];
    std::uint32_t octet = 0;
    std::uint32_t position = 0;
    while (octet < 4) {
        starts[octet] = text + position;
        std::uint32_t digits = 0;
        std::uint32_t value = 0;
        while (position < length && is_digit(static_cast<unsigned char>(text[position]))) {
            value = value * 10 + static_cast<std::uint32_t>(text[position] - '0');
            ++digits;
            ++position;
            // Stopping at the fourth digit also keeps `value` small, so a long run of digits
            // cannot overflow it.
            if (digits > 3) {
                return 0;
            }
        }
        // No digits means an empty octet, as in "1..2.3".
        if (digits == 0 || value > 255) {
            return 0;
        }
        lengths[octet] = digits;
        ++octet;
        if (octet < 4) {
            if (position >= length || text[position] != '.') {
                return 0;
            }
            ++position;
        }
    }
    // Anything left after the fourth octet, such as a fifth one or a port, refuses the address.
    if (position != length) {
        return 0;
    }
    std::uint32_t written = 0;
    // The test decrements before the body runs, so the unsigned index takes the values 3, 2, 1, 0
    // and the loop ends without wrapping. No NUL is written; callers go by the returned length.
    for (std::uint32_t i = 4; i-- > 0;) {
        std::memcpy(output + written, starts[i], lengths[i]);
        written += lengths[i];
        if (i > 0) {
            output[written++] = '.';
        }
    }
    return written;
}

// The host cut to the budget by the DNS library's encoder, once every byte is checked; the
// length, or 0 for a refused host.
std::uint32_t shorten_host(const char* host, std::uint32_t length, char* output,
                           std::uint32_t budget) {
    // A fully qualified "example.com." is treated like "example.com". A host of just "." becomes
    // empty here and is refused below.
    if (length > 0 && host[length - 1] == '.') {
        --length;
    }
    if (length == 0) {
        nqx2_log(3, "Query contains a label that's too short");
        return 0;
    }
    // Refuse before copying anything, so the whole host is checked, not only what fits.
    for (std::uint32_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(host[i]);
        if (!is_host_byte(c)) {
            nqx2_log(3, "Query host contains a byte that is not allowed (0x%02x)", c);
            return 0;
        }
        // One trailing dot (the root) was dropped above; any other empty label is refused.
        if (c == '.' && (i == 0 || i + 1 == length || host[i - 1] == '.')) {
            nqx2_log(3, "Query contains a label that's too short");
            return 0;
        }
    }
    return static_cast<std::uint32_t>(pmv_dns_uri_encode_host(output, budget, host, length));
}

} // namespace

// For callers that need printable text: an unknown type gives "invalid" instead of null. The
// encoder calls nqx2_internal_zone_label directly, because it has to tell an unknown type apart.
const char* nqx2_internal_request_type_to_zone_label(std::uint32_t type) {
    const char* label = nqx2_internal_zone_label(type);
    return label != nullptr ? label : "invalid";
}

std::uint32_t nqx2_internal_uri_encode(const char* path, std::uint32_t path_length, char* output,
                                       std::uint32_t* length) {
    const std::uint32_t capacity = *length;
    // Three bytes is the size of one percent escape, so a smaller capacity is refused before
    // encoding.
    if (capacity < 3) {
        return TOO_SHORT;
    }
    const std::size_t written = pmv_dns_uri_encode_path(output, capacity, path, path_length);
    // Zero from the encoder is reported as too short. *length then still holds the capacity, not a
    // length, so callers must check the result before using it.
    if (written == 0) {
        return TOO_SHORT;
    }
    output[written] = '\0';
    *length = static_cast<std::uint32_t>(written);
    return NQX2_OK;
}

// Builds the name in separate host and path buffers and writes `output` once the total is known to
// fit, so a refused request leaves `output` untouched. The length goes into `query` even when
// `output` is some other buffer.
std::uint32_t nqx2_local_encode_data(nqx2_params* params, nqx2_encoded_query* query, char* output,
                                     std::uint32_t capacity) {
    if (params == nullptr || query == nullptr || output == nullptr) {
        return INVALID;
    }
    if (params->request_data_length == 0) {
        nqx2_log(1, "ERROR: nqx2_params->request_data_length is 0");
        return INVALID;
    }
    if (params->request_data == nullptr) {
        nqx2_log(1, "ERROR: nqx2_params->request_data is null");
        return INVALID;
    }
    // Has to run before request_type is read, since it works on `params` and the zone label, the
    // IPv4 branch and the leading "0" label all depend on the type.
    nqx2_internal_apply_extended_type(params);
    const char* zone = nqx2_internal_zone_label(params->request_type);
    if (zone == nullptr) {
        nqx2_log(3, "Error: request type %u is not valid", params->request_type);
        return INVALID;
    }
    const bool has_path =
        params->request_data_extra != nullptr && params->request_data_extra_length > 0;
    // Recorded before the size and host checks, so it stays set even when one of them refuses the
    // request.
    query->has_path = has_path ? 1 : 0;

    const auto domain_length = lookup_domain_length();
    const auto zone_length = static_cast<std::uint32_t>(std::strlen(zone));
    // With a path, more room is held back from the host so that a path label can still fit. For a
    // 20-byte domain and a 2-byte zone, `used` is 65 with a path and 24 without, leaving host
    // budgets of 183 and 224.
    const std::uint32_t reserve = has_path ? 43 : 2;
    const std::uint32_t used = domain_length + zone_length + reserve;
    // Guards the unsigned subtraction below, which would wrap to a huge budget if `used` were
    // above 248.
    if (used >= 248) {
        return INVALID;
    }
    const std::uint32_t budget = 248 - used;

    char host_part[256];
    std::uint32_t host_length = 0;
    if (params->request_type == 2) {
        // The path is refused before the address is parsed, so an IP query name consists of the
        // reversed octets and the zone.
        if (has_path) {
            nqx2_log(4, "Error: IP requests do not allow request_data_extra");
            return INVALID;
        }
        host_length =
            params->request_data_length <= 15
                ? reverse_ipv4(params->request_data, params->request_data_length, host_part)
                : 0;
        if (host_length == 0) {
            nqx2_log(4, "Error: input IP request '%.*s' is not a valid IP",
                     static_cast<int>(params->request_data_length), params->request_data);
            return INVALID;
        }
    } else {
        host_length =
            shorten_host(params->request_data, params->request_data_length, host_part, budget);
        if (host_length == 0) {
            return INVALID;
        }
    }
    // Placed after the host checks, so a request refused by them does not trigger the refresh. Its
    // result is not used, and encoding goes on either way.
    if (nqx2_internal_new_ttl_list()) {
        nqx2_local_update_cache_ttls();
    }

    char path_part[256];
    std::uint32_t path_length = 0;
    if (has_path) {
        // The path gets what the real host length leaves free. With a 20-byte domain and a 2-byte
        // zone, a host that fills its budget of 183 makes `fixed` 205 and leaves 42 bytes; an
        // 11-byte host leaves 214.
        const std::uint32_t fixed = domain_length + zone_length + host_length;
        path_length = fixed < 247 ? 247 - fixed : 0;
        // The readable encoding is tried first. If there is no room or it fails, path_part is
        // overwritten with the hashed form, so a long path still yields a query.
        if (path_length == 0 ||
            nqx2_internal_uri_encode(params->request_data_extra, params->request_data_extra_length,
                                     path_part, &path_length) != NQX2_OK) {
            path_length = static_cast<std::uint32_t>(pmv_dns_uri_encode_hashed_path(
                path_part, params->request_data_extra, params->request_data_extra_length));
            if (path_length == 0) {
                return INVALID;
            }
        }
    } else if (params->request_type != 2 && is_digit(static_cast<unsigned char>(host_part[0]))) {
        path_part[0] = '0';
        path_length = 1;
    }

    // Counts the dot after the path, if there is one, and the dot before the zone. Refusing a
    // total equal to `capacity` keeps one byte for the NUL.
    const std::uint32_t total =
        path_length + (path_length > 0 ? 1 : 0) + host_length + 1 + zone_length;
    if (total >= capacity) {
        nqx2_log(3, "Query is too long");
        return INVALID;
    }
    std::uint32_t position = 0;
    if (path_length > 0) {
        std::memcpy(output, path_part, path_length);
        position = path_length;
        output[position++] = '.';
    }
    std::memcpy(output + position, host_part, host_length);
    position += host_length;
    // Must run before the zone is appended: it covers the path, its dot and the host, and leaves
    // the zone label readable. The host alone would not be enough, because `position` counts from
    // the start of `output`.
    pmv_strn_rot13_in_place(output, position);
    output[position++] = '.';
    std::memcpy(output + position, zone, zone_length);
    position += zone_length;
    output[position] = '\0';
    query->query_name_length = position;
    return NQX2_OK;
}

std::uint32_t nqx2_encode_data(nqx2_params* params, nqx2_encoded_query* query) {
    if (query == nullptr) {
        return INVALID;
    }
    return nqx2_local_encode_data(params, query, query->query_name, NQX2_QUERY_NAME_CAPACITY);
}

std::uint32_t nqx2_dns_encode(const char* name, std::uint32_t name_length, std::uint8_t* packet,
                              std::uint32_t* length) {
    // On the wire a name takes two bytes more than its text, one for the first length byte and one
    // for the closing root label; 255 is the DNS limit for that form. "a.bc" has 4 characters and
    // takes 6 bytes.
    if (name == nullptr || name_length == 0 || packet == nullptr || length == nullptr ||
        name_length + 2 > 255 || *length < NQX2_PACKET_SIZE) {
        return INVALID;
    }
    const std::uint16_t id = nqx2_oem_random();
    // After the ID, 0x01 sets the recursion desired flag, and the counts announce one question and
    // no other records. The fields are written byte by byte in network order, so host byte order
    // plays no part.
    const std::uint8_t header[DNS_HEADER_SIZE] = {static_cast<std::uint8_t>(id >> 8),
                                                  static_cast<std::uint8_t>(id),
                                                  0x01,
                                                  0x00,
                                                  0,
                                                  1,
                                                  0,
                                                  0,
                                                  0,
                                                  0,
                                                  0,
                                                  0};
    std::memcpy(packet, header, sizeof header);
    std::uint32_t position = DNS_HEADER_SIZE;
    std::uint32_t label_start = 0;
    // Runs one step past the last character so that the final label, which has no dot after it, is
    // written too. A name ending in a dot therefore produces an empty label and is refused. On
    // refusal the packet is partly written, but *length is unchanged.
    for (std::uint32_t i = 0; i <= name_length; ++i) {
        if (i == name_length || name[i] == '.') {
            const std::uint32_t label_length = i - label_start;
            // An empty label would end the name early; a long one does not fit its length byte.
            if (label_length == 0 || label_length > LABEL_MAXIMUM) {
                return INVALID;
            }
            packet[position++] = static_cast<std::uint8_t>(label_length);
            std::memcpy(packet + position, name + label_start, label_length);
            position += label_length;
            label_start = i + 1;
        }
    }
    // The zero byte is the root label that ends the name. Header, longest name and trailer come to
    // 12 + 255 + 4 = 271 bytes, well within the required packet size.
    packet[position++] = 0;
    const std::uint8_t trailer[4] = {0, NQX2_DNS_TYPE_TXT, 0, 1};
    std::memcpy(packet + position, trailer, sizeof trailer);
    position += sizeof trailer;
    *length = position;
    return NQX2_OK;
}

// Argument errors and mismatches give different codes: the first points to the caller, the second
// tells it to drop this response.
std::uint32_t nqx2_dns_compare(const std::uint8_t* sent, std::uint32_t sent_capacity,
                               const std::uint8_t* received, std::uint32_t received_length) {
    if (sent == nullptr || sent_capacity == 0 || received == nullptr || received_length == 0) {
        return INVALID;
    }
    // A packet of exactly 12 bytes has a header but no question, so it is refused too. This also
    // makes the ID bytes below readable.
    if (received_length <= DNS_HEADER_SIZE || sent_capacity <= DNS_HEADER_SIZE) {
        nqx2_log(5, "DNS response is too short: header size is wrong");
        return IGNORE;
    }
    if (sent[0] != received[0] || sent[1] != received[1]) {
        nqx2_log(5,
                 "Response query 0x%02x%02x and original query 0x%02x%02x don't match by query ID",
                 received[0], received[1], sent[0], sent[1]);
        return IGNORE;
    }
    // The question comes back byte for byte: the same labels (no pointer), QTYPE and QCLASS.
    const std::size_t sent_end = pmv_dns_skip_name(sent, sent_capacity, DNS_HEADER_SIZE);
    const std::size_t received_end = pmv_dns_skip_name(received, received_length, DNS_HEADER_SIZE);
    // The bounds tests stand before memcmp so that it stays inside both packets. The 4 added bytes
    // are QTYPE and QCLASS, and equal name ends let one length serve both sides.
    if (sent_end == 0 || received_end != sent_end || sent_end + 4 > sent_capacity ||
        received_end + 4 > received_length ||
        std::memcmp(sent + DNS_HEADER_SIZE, received + DNS_HEADER_SIZE,
                    sent_end + 4 - DNS_HEADER_SIZE) != 0) {
        nqx2_log(5, "Response query and original query don't match by query name");
        return IGNORE;
    }
    return NQX2_OK;
}

std::uint32_t nqx2_dns_decode(const std::uint8_t* packet, std::uint32_t packet_length, char* output,
                              std::uint32_t* length) {
    if (packet == nullptr || packet_length == 0 || output == nullptr || length == nullptr ||
        *length == 0) {
        return INVALID;
    }
    const std::uint32_t capacity = *length;
    // Clears the whole buffer and the length first, so after an ignored response the caller sees
    // empty text, not the answer to an earlier query.
    std::memset(output, 0, capacity);
    *length = 0;
    if (packet_length < DNS_HEADER_SIZE) {
        nqx2_log(5, "Malformed DNS packet: packet size is not large enough to contain header "
                    "section");
        return IGNORE;
    }
    const std::uint32_t rcode = packet[3] & 0x0F;
    // The top bit of the third byte tells a response from a query; a query echoed back is ignored
    // here.
    if ((packet[2] & 0x80) == 0) {
        nqx2_log(5, "QR bit has not been set in rcode (%d)", static_cast<int>(rcode));
        return IGNORE;
    }
    switch (rcode) {
    // Code 3 says the name does not exist. It is let through because, with no answers, it counts
    // as a valid empty result below.
    case 0:
    case 3:
        break;
    case 1:
        nqx2_log(5, "Response FORMAT_ERROR");
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_DNS_FAILURE);
        return IGNORE;
    // Server failures have their own counter; the other refused codes share the DNS failure
    // counter.
    case 2:
        nqx2_log(5, "Response SERVER_FAILURE");
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_SERVER_FAILURE);
        return IGNORE;
    case 4:
        nqx2_log(5, "Response NOT IMPLEMENTED");
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_DNS_FAILURE);
        return IGNORE;
    case 5:
        nqx2_log(5, "Response REFUSED");
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_DNS_FAILURE);
        return IGNORE;
    default:
        nqx2_log(5, "Invalid or reserved NQX2_DNS_FLAG_RCODE (%d)", static_cast<int>(rcode));
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_DNS_FAILURE);
        return IGNORE;
    }
    const std::uint32_t qdcount = (packet[4] << 8) | packet[5];
    const std::uint32_t ancount = (packet[6] << 8) | packet[7];
    if (qdcount != 1) {
        nqx2_log(5, "Query D count is not 1 (qdcount=%d", static_cast<int>(qdcount));
        return IGNORE;
    }
    // With no answer record, "no such name" succeeds with empty text and length 0, while a plain
    // success code without an answer is ignored.
    if (ancount == 0) {
        return rcode == 3 ? NQX2_OK : IGNORE;
    }
    if (rcode != 0) {
        nqx2_log(5, "Invalid DNS packet - answer count is not zero but the response flag is not "
                    "NO_ERROR");
        return IGNORE;
    }
    PMV_DNS_RECORD answer{};
    if (pmv_dns_get_first_answer(packet, packet_length, &answer) != PMV_RETURN_OK) {
        nqx2_log(5, "Malformed DNS packet: the answer does not lie within the packet");
        return IGNORE;
    }
    if (answer.type != NQX2_DNS_TYPE_TXT || answer.record_class != PMV_DNS_CLASS_IN) {
        nqx2_log(5, "DNS answer is of type %u class %u, not TXT of class IN",
                 static_cast<unsigned>(answer.type), static_cast<unsigned>(answer.record_class));
        return IGNORE;
    }
    const auto rdlength = static_cast<std::uint32_t>(answer.data_length);
    // The first byte of TXT data is the length of its first string. It is read only when there is
    // data.
    const std::uint32_t text_length = rdlength > 0 ? answer.data[0] : 0;
    // Demands exactly one string that fills the record: a length byte of 5 needs an RDLENGTH of 6.
    // A record holding several strings is ignored.
    if (rdlength == 0 || rdlength != text_length + 1) {
        nqx2_log(5, "RDLENGTH does not match the TXT string length (%d != (%d + 1))",
                 static_cast<int>(rdlength), static_cast<int>(text_length));
        return IGNORE;
    }
    // Longer text is cut to fit and still reported as success. With a capacity of 10, at most 9
    // bytes are copied and the tenth holds the NUL; a capacity of 1 gives empty text.
    const std::uint32_t copied = text_length < capacity - 1 ? text_length : capacity - 1;
    std::memcpy(output, answer.data + 1, copied);
    output[copied] = '\0';
    *length = copied;
    return NQX2_OK;
}

std::uint32_t nqx2_url_normalize(const char* host, char* host_out, std::uint32_t host_capacity,
                                 const char* path, char* path_out, std::uint32_t path_capacity) {
    // Both outputs start empty, so a null input or a buffer that is too small leaves an empty
    // string, although the function still returns NQX2_OK.
    if (host_out != nullptr && host_capacity > 0) {
        host_out[0] = '\0';
    }
    if (path_out != nullptr && path_capacity > 0) {
        path_out[0] = '\0';
    }
    // A decimal address can grow when rewritten, up to 15 characters and the NUL, hence the
    // minimum of 16. The other forms do not get longer than the input, so the second test covers
    // them.
    if (host != nullptr && host_out != nullptr && host_capacity > 15 &&
        std::strlen(host) < host_capacity) {
        const std::size_t length = std::strlen(host);
        std::size_t digits = 0;
        std::size_t dots = 0;
        for (std::size_t i = 0; i < length; ++i) {
            digits += is_digit(static_cast<unsigned char>(host[i])) ? 1 : 0;
            dots += host[i] == '.' ? 1 : 0;
        }
        if (digits == length && length >= 8 && length <= 10) {
            std::uint64_t value = 0;
            for (std::size_t i = 0; i < length; ++i) {
                value = value * 10 + static_cast<std::uint64_t>(host[i] - '0');
            }
            const auto address = static_cast<std::uint32_t>(value);
            nqx2_oem_snprintf(host_out, host_capacity, "%u.%u.%u.%u", address >> 24,
                              (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
        } else if (digits + dots == length && length >= 7 && dots == 3) {
            std::size_t written = 0;
            bool octet_start = true;
            for (std::size_t i = 0; i < length; ++i) {
                const char c = host[i];
                if (c == '.') {
                    host_out[written++] = c;
                    octet_start = true;
                    continue;
                }
                const bool last_of_octet = i + 1 == length || host[i + 1] == '.';
                if (octet_start && c == '0' && !last_of_octet) {
                    continue;
                }
                octet_start = false;
                host_out[written++] = c;
            }
            host_out[written] = '\0';
        } else {
            std::size_t skip = 0;
            if (length > 3 && lower(host[0]) == 'w' && lower(host[1]) == 'w' &&
                lower(host[2]) == 'w') {
                std::size_t end = 3;
                while (end < length && end < 6 && is_digit(static_cast<unsigned char>(host[end]))) {
                    ++end;
                }
                if (end < length && host[end] == '.' &&
                    std::memchr(host + end + 1, '.', length - end - 1) != nullptr) {
                    skip = end + 1;
                }
            }
            std::size_t written = 0;
            for (std::size_t i = skip; i < length; ++i) {
                host_out[written++] = lower(host[i]);
            }
            host_out[written] = '\0';
        }
    }
    if (path != nullptr && path_out != nullptr && path_capacity > 4) {
        // One pass writes at most 3 bytes and starts below `limit`, so `written` ends no higher
        // than path_capacity - 2 and the NUL fits without a check per byte. Longer paths are cut.
        const std::size_t limit = path_capacity - 4;
        std::size_t written = 0;
        char previous = '\0';
        for (std::size_t i = 0; path[i] != '\0' && written < limit; ++i) {
            const auto c = static_cast<unsigned char>(path[i]);
            // The tests run left to right, so path[i + 2] is read only after path[i + 1] proved to
            // be a hex digit and not the closing NUL.
            if (c == '%' && tavrel::hexDigitValue(path[i + 1]) >= 0 &&
                tavrel::hexDigitValue(path[i + 2]) >= 0) {
                const auto decoded = static_cast<unsigned char>(
                    tavrel::hexDigitValue(path[i + 1]) * 16 + tavrel::hexDigitValue(path[i + 2]));
                // Escapes of unreserved bytes are undone, the rest are kept in lower case: "%41"
                // becomes "a", "%2F" becomes "%2f". An escaped slash thus stays distinct from a
                // separator.
                if (is_unreserved(decoded)) {
                    path_out[written++] = lower(static_cast<char>(decoded));
                } else {
                    path_out[written++] = '%';
                    path_out[written++] = lower(path[i + 1]);
                    path_out[written++] = lower(path[i + 2]);
                }
                // This is a hex digit, not a slash, so a '/' right after an escape is kept.
                previous = path[i + 2];
                i += 2;
                continue;
            }
            if (is_unreserved(c)) {
                path_out[written++] = lower(static_cast<char>(c));
            } else if (c == '/') {
                // Drops leading slashes and folds repeated ones, so "/a//b/" is "a/b/" after the
                // loop and "a/b" after the trim below.
                if (previous != '/' && i > 0) {
                    path_out[written++] = '/';
                }
            } else {
                // A '%' without two hex digits after it lands here as well and becomes "%25".
                path_out[written++] = '%';
                path_out[written++] = HEX[c >> 4];
                path_out[written++] = HEX[c & 0xF];
            }
            previous = static_cast<char>(c);
        }
        // Runs of slashes were already folded, so at most one is left to remove.
        if (written > 0 && path_out[written - 1] == '/') {
            --written;
        }
        path_out[written] = '\0';
    }
    return NQX2_OK;
}

std::uint32_t nqx2_url_parts(char* url, char** host, char** path) {
    if (url == nullptr || host == nullptr || path == nullptr) {
        return INVALID;
    }
    char* cursor = url;
    char* scheme_end = cursor;
    while (is_letter(static_cast<unsigned char>(*scheme_end))) {
        ++scheme_end;
    }
    if (scheme_end != cursor && *scheme_end == ':') {
        cursor = scheme_end + 1;
    }
    if (cursor[0] == '/' && cursor[1] == '/') {
        cursor += 2;
    }
    char* at = cursor;
    // Stops at the first '/', '?' or '#', so an '@' inside a path or query is not mistaken for the
    // end of the user information.
    while (*at != '\0' && *at != '@' && *at != '/' && *at != '?' && *at != '#') {
        ++at;
    }
    if (*at == '@') {
        cursor = at + 1;
    }
    *host = cursor;
    while (*cursor != '\0' && *cursor != ':' && *cursor != '@' && *cursor != '/' &&
           *cursor != '?' && *cursor != '#') {
        ++cursor;
    }
    // The delimiter is saved because the NUL that ends the host overwrites it, and the path
    // handling below still depends on it.
    char stop = *cursor;
    *cursor = '\0';
    if (stop == ':') {
        ++cursor;
        // The port is skipped and not returned; `stop` then becomes whatever ended it.
        while (*cursor != '\0' && *cursor != '/' && *cursor != '?' && *cursor != '#') {
            ++cursor;
        }
        stop = *cursor;
    }
    if (stop == '/') {
        *path = cursor + 1;
        char* end = *path;
        while (*end != '\0' && *end != '?' && *end != '#') {
            ++end;
        }
        *end = '\0';
    } else {
        *cursor = '\0';
        *path = cursor;
    }
    return NQX2_OK;
}

std::uint32_t nqx2_endian() {
    return 1;
}
// Swaps without testing the host's byte order, which fits a little-endian machine: 0x01020304
// becomes 0x04030201. The same swap undoes itself, so nqx2_ntohl has the same body.
std::uint32_t nqx2_htonl(std::uint32_t value) {
    return __builtin_bswap32(value);
}
std::uint32_t nqx2_ntohl(std::uint32_t value) {
    return __builtin_bswap32(value);
}
std::uint16_t nqx2_dns_get_next_query_id() {
    return nqx2_oem_random();
}
