/*
 * Builds DNS queries, reads and checks received packets, and appends answers to a query in place,
 * all in memory the caller provides. The skip helpers move an offset over names, questions and
 * records within a given length, and the answer reader, the whole-packet check and the answer
 * builder all stand on them. An offset of 0 means failure there, which works because a successful
 * skip ends at least one byte further on. The name decoder is separate: it turns labels into
 * dotted text and is the one place where a compression pointer is followed. Nothing is kept
 * between calls.
 */
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmvdns/pmv_dns.h"

#include <cctype>
#include <cstring>

namespace {

const std::uint8_t* bytes_of(const void* packet) {
    return static_cast<const std::uint8_t*>(packet);
}

std::uint8_t* bytes_of(void* packet) {
    return static_cast<std::uint8_t*>(packet);
}

// DNS numbers are big-endian, so the bytes 0x01 0x2C give 300 on any host. Reading by bytes also
// avoids any need for alignment.
std::uint16_t read16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

void write16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// High half first: the TTL 10 becomes the bytes 00 00 00 0A.
void write32(std::uint8_t* at, std::uint32_t value) {
    write16(at, static_cast<std::uint16_t>(value >> 16));
    write16(at + 2, static_cast<std::uint16_t>(value));
}

// The top two bits of a length byte tell its kind: 00 is a label of 0 to 63 bytes, 11 a pointer.
// The patterns 01 and 10 are refused by the code below.
constexpr std::uint8_t POINTER_BITS = 0xC0;

// Offset just past the name at `offset` (a pointer ends it), or 0 when it runs past `length` or
// holds an invalid length byte. Names are never followed here, so loops cannot arise.
std::size_t skip_name(const std::uint8_t* packet, std::size_t length, std::size_t offset) {
    // Each round moves forward by at least one byte, so the walk ends. For 03 "www" 00 at offset
    // 12 it goes to 16, finds the zero byte and returns 17.
    while (offset < length) {
        const std::uint8_t byte = packet[offset];
        if ((byte & POINTER_BITS) == POINTER_BITS) {
            // A pointer is two bytes wide, and both must lie in the packet. Its target is not
            // looked at.
            return offset + 2 <= length ? offset + 2 : 0;
        }
        if ((byte & POINTER_BITS) != 0) {
            return 0;
        }
        if (byte == 0) {
            return offset + 1;
        }
        // The step may land past the end; the loop condition then stops the walk and the result is
        // 0.
        offset += 1 + byte;
    }
    return 0;
}

// Offset just past `count` questions starting at `offset`, or 0.
std::size_t skip_questions(const std::uint8_t* packet, std::size_t length, std::size_t offset,
                           unsigned count) {
    // With a count of 0 the offset comes back unchanged, which callers rely on for empty sections.
    for (unsigned question = 0; question < count; ++question) {
        offset = skip_name(packet, length, offset);
        // The 4 bytes are QTYPE and QCLASS. A name that ends exactly at the packet's end therefore
        // fails too.
        if (offset == 0 || offset + 4 > length) {
            return 0;
        }
        offset += 4;
    }
    return offset;
}

// Offset just past `count` resource records starting at `offset`, or 0.
std::size_t skip_records(const std::uint8_t* packet, std::size_t length, std::size_t offset,
                         unsigned count) {
    for (unsigned record = 0; record < count; ++record) {
        offset = skip_name(packet, length, offset);
        // The 10 fixed bytes are TYPE, CLASS, TTL and RDLENGTH (2 + 2 + 4 + 2), so RDLENGTH sits 8
        // bytes after the name. They must be in range before it is read.
        if (offset == 0 || offset + 10 > length) {
            return 0;
        }
        const std::size_t data_length = read16(packet + offset + 8);
        offset += 10 + data_length;
        // RDATA may end exactly at the packet's end but not beyond. Checking after each record
        // keeps a false length from carrying the walk outside.
        if (offset > length) {
            return 0;
        }
    }
    return offset;
}

// Writes `text` as labels at `out`; returns the bytes written or 0 for a name the wire cannot
// carry.
std::size_t encode_labels(std::uint8_t* out, const char* text, std::size_t length) {
    PMVE(5, PMV_LOG_NO_ID, "(text=%.*s)", static_cast<int>(length), text);
    const int shown = static_cast<int>(length);
    if (text[length - 1] == '.') {
        PMVL(4, PMV_LOG_NO_ID, "pmv_dns_encode_question(): Error: Question '%.*s' ends with a dot",
             shown, text);
        return 0;
    }
    std::size_t written = 0;
    std::size_t label_start = 0;
    // Runs one step past the text so that the last label, which has no dot after it, is written by
    // the same code. The `at < length` tests keep that extra step from reading the text.
    for (std::size_t at = 0; at <= length; ++at) {
        if (at < length && text[at] == '\0') {
            PMVL(4, PMV_LOG_NO_ID,
                 "pmv_dns_encode_question(): Error: Question '%.*s' contains a NUL character",
                 shown, text);
            return 0;
        }
        if (at < length && text[at] != '.') {
            continue;
        }
        const std::size_t label_length = at - label_start;
        // A zero length byte would end the name early on the wire, so "a..b" and a leading dot are
        // refused.
        if (label_length == 0) {
            PMVL(4, PMV_LOG_NO_ID,
                 "pmv_dns_encode_question(): Error: Question '%.*s' has a zero length label", shown,
                 text);
            return 0;
        }
        // A length of 64 (0x40) or more would set the top bits, and a reader would no longer take
        // it for a label.
        if (label_length > PMV_DNS_MAX_LABEL_LENGTH) {
            PMVL(4, PMV_LOG_NO_ID,
                 "pmv_dns_encode_question(): Error: Question '%.*s' has a label that is too long",
                 shown, text);
            return 0;
        }
        // Labels ahead of a bad one are already written when 0 is returned, so the output is of no
        // use after a failure.
        out[written] = static_cast<std::uint8_t>(label_length);
        std::memcpy(out + written + 1, text + label_start, label_length);
        written += 1 + label_length;
        label_start = at + 1;
    }
    return written;
}

} // namespace

std::uint16_t pmv_dns_get_query_id(const void* packet) {
    return read16(bytes_of(packet));
}

void pmv_dns_set_query_id(void* packet, std::uint16_t id) {
    write16(bytes_of(packet), id);
}

bool pmv_dns_is_response(const void* packet) {
    return (bytes_of(packet)[2] & 0x80) != 0;
}

// The opcode sits between QR and AA. For the flag byte 0x81 the shift gives 0x10 and the mask
// drops the QR bit, leaving opcode 0.
unsigned pmv_dns_get_opcode(const void* packet) {
    return (bytes_of(packet)[2] >> 3) & 0x0F;
}

bool pmv_dns_is_authoritative(const void* packet) {
    return (bytes_of(packet)[2] & 0x04) != 0;
}

bool pmv_dns_is_truncated(const void* packet) {
    return (bytes_of(packet)[2] & 0x02) != 0;
}

bool pmv_dns_is_recursion_desired(const void* packet) {
    return (bytes_of(packet)[2] & 0x01) != 0;
}

bool pmv_dns_is_recursion_available(const void* packet) {
    return (bytes_of(packet)[3] & 0x80) != 0;
}

// The upper half of this byte holds RA and other flags; 0x83 gives 3.
unsigned pmv_dns_get_rcode(const void* packet) {
    return bytes_of(packet)[3] & 0x0F;
}

std::uint16_t pmv_dns_get_question_count(const void* packet) {
    return read16(bytes_of(packet) + 4);
}

std::uint16_t pmv_dns_get_answer_count(const void* packet) {
    return read16(bytes_of(packet) + 6);
}

std::uint16_t pmv_dns_get_authority_count(const void* packet) {
    return read16(bytes_of(packet) + 8);
}

std::uint16_t pmv_dns_get_additional_count(const void* packet) {
    return read16(bytes_of(packet) + 10);
}

// Both parts are needed: a reply with this RCODE that still carries an answer does not count.
bool pmv_dns_is_nxdomain(const void* packet) {
    return pmv_dns_get_rcode(packet) == PMV_DNS_RCODE_NXDOMAIN &&
           pmv_dns_get_answer_count(packet) == 0;
}

int pmv_dns_create_query(void* packet, std::size_t capacity, std::size_t* length_out,
                         std::uint16_t id, std::uint16_t qtype, const char* name,
                         std::size_t name_length, const char* second_part,
                         std::size_t second_part_length) {
    PMVE(5, PMV_LOG_NO_ID, "(capacity=%zu, id=0x%04x, qtype=%u)", capacity, id, qtype);
    const bool has_second_part = second_part != nullptr && second_part_length > 0;
    // Beyond the header, 6 bytes cover the first length byte, the ending zero, QTYPE and class;
    // each dot turns into a length byte, so the text length stays the same. "abc" with
    // "example.com" needs 12 + 6 + 3 + 12 = 33 bytes.
    const std::size_t needed =
        PMV_DNS_HEADER_SIZE + 6 + name_length + (has_second_part ? second_part_length + 1 : 0);
    // This is the only check of room: encode_labels() writes without knowing the capacity.
    if (capacity < needed) {
        PMVL(2, PMV_LOG_NO_ID,
             "pmv_dns_create_query_of_type_txt(): Insufficient space to encode the DNS header");
        return PMV_RETURN_ERROR_INTERNAL;
    }
    // Must come before encode_labels(), which reads the last character of the name.
    if (name == nullptr || name_length == 0) {
        PMVL(2, PMV_LOG_NO_ID,
             "pmv_dns_create_query_of_type_txt(): Zero length questions are not allowed");
        return PMV_RETURN_ERROR_INTERNAL;
    }
    std::uint8_t* out = bytes_of(packet);
    // Clears the flags and all four counts, so only the fields that differ from zero are set
    // afterwards.
    std::memset(out, 0, PMV_DNS_HEADER_SIZE);
    write16(out, id);
    out[2] = 0x01; // recursion desired
    write16(out + 4, 1);
    std::size_t offset = PMV_DNS_HEADER_SIZE;
    std::size_t written = encode_labels(out + offset, name, name_length);
    if (written == 0) {
        return PMV_RETURN_ERROR_INTERNAL;
    }
    offset += written;
    // The first part wrote no ending zero, so these labels carry straight on and both parts form
    // one name.
    if (has_second_part) {
        written = encode_labels(out + offset, second_part, second_part_length);
        if (written == 0) {
            return PMV_RETURN_ERROR_INTERNAL;
        }
        offset += written;
    }
    // The root label ends the name; QTYPE and class must follow it directly.
    out[offset++] = 0;
    write16(out + offset, qtype);
    write16(out + offset + 2, PMV_DNS_CLASS_IN);
    offset += 4;
    // Set only on success; after an error the caller's value is unchanged while the packet may be
    // partly written.
    if (length_out != nullptr) {
        *length_out = offset;
    }
    return PMV_RETURN_OK;
}

int pmv_dns_create_query_of_type_txt(void* packet, std::size_t capacity, std::size_t* length_out,
                                     std::uint16_t id, const char* name, std::size_t name_length,
                                     const char* second_part, std::size_t second_part_length) {
    return pmv_dns_create_query(packet, capacity, length_out, id, PMV_DNS_TYPE_TXT, name,
                                name_length, second_part, second_part_length);
}

namespace {

// Offset of the first question's QTYPE, or 0 when the packet holds no whole first question.
std::size_t first_qtype_offset(const std::uint8_t* packet, std::size_t length) {
    if (length < PMV_DNS_HEADER_SIZE) {
        return 0;
    }
    const std::size_t end = skip_name(packet, length, PMV_DNS_HEADER_SIZE);
    if (end == 0 || end + 4 > length) {
        PMVL(5, PMV_LOG_NO_ID, "DNS name is invalid");
        return 0;
    }
    return end;
}

} // namespace

std::size_t pmv_dns_skip_name(const void* packet, std::size_t length, std::size_t offset) {
    return skip_name(bytes_of(packet), length, offset);
}

int pmv_dns_set_question_qtype(void* packet, std::size_t length, std::uint16_t qtype) {
    const std::size_t at = first_qtype_offset(bytes_of(packet), length);
    if (at == 0) {
        return PMV_RETURN_ERROR_INTERNAL;
    }
    // Overwrites two bytes in place; the packet keeps its length and the rest of its content.
    write16(bytes_of(packet) + at, qtype);
    return PMV_RETURN_OK;
}

int pmv_dns_get_question_qtype(const void* packet, std::size_t length) {
    const std::size_t at = first_qtype_offset(bytes_of(packet), length);
    // A QTYPE is 0 to 65535, so -1 cannot be mistaken for one.
    return at == 0 ? -1 : read16(bytes_of(packet) + at);
}

// Walks the labels from `offset` and joins them with dots. With a null output it does the same
// walk and checks but only measures, which pmv_dns_packet_decode() uses before it writes anything.
int pmv_dns_decode_name(const void* packet, std::size_t packet_length, std::size_t offset,
                        char* output, std::size_t capacity, std::size_t* name_length_out) {
    PMV_ASSERT(name_length_out != nullptr, PMV_LOG_NO_ID, "name length out must be given");
    PMV_ASSERT(output == nullptr || capacity > 0, PMV_LOG_NO_ID,
               "an output buffer needs a capacity");
    const std::uint8_t* in = bytes_of(packet);
    *name_length_out = 0;
    std::size_t written = 0;
    bool followed_pointer = false;
    // The offset only grows, except for the single jump a pointer may make, so the loop ends even
    // when a pointer leads back into the same name.
    while (true) {
        if (offset >= packet_length) {
            PMVL(5, PMV_LOG_NO_ID,
                 "pmv_dns_decode_name(): NAME is invalid; offset %zu is beyond the packet length "
                 "%zu",
                 offset, packet_length);
            return PMV_RETURN_ERROR_INTERNAL;
        }
        const std::uint8_t byte = in[offset];
        if ((byte & POINTER_BITS) == POINTER_BITS) {
            // Refusing the second pointer is what rules out endless loops between pointers.
            if (followed_pointer) {
                PMVL(5, PMV_LOG_NO_ID,
                     "pmv_dns_decode_name(): NAME contains a pointer which points to another "
                     "pointer at packet offset %u",
                     static_cast<unsigned>(offset));
                return PMV_RETURN_ERROR_INTERNAL;
            }
            if (offset + 2 > packet_length) {
                PMVL(5, PMV_LOG_NO_ID,
                     "pmv_dns_decode_name(): NAME is invalid; NAME contains an invalid "
                     "length/pointer value at packet offset %u",
                     static_cast<unsigned>(offset));
                return PMV_RETURN_ERROR_INTERNAL;
            }
            followed_pointer = true;
            // The low 14 bits are the target: C0 0C leads to offset 12. The target is not checked
            // here because the test at the top of the loop does it.
            offset = read16(in + offset) & 0x3FFF;
            continue;
        }
        if ((byte & POINTER_BITS) != 0) {
            PMVL(5, PMV_LOG_NO_ID,
                 "pmv_dns_decode_name(): NAME is invalid; NAME contains an invalid "
                 "length/pointer value at packet offset %u",
                 static_cast<unsigned>(offset));
            return PMV_RETURN_ERROR_INTERNAL;
        }
        if (byte == 0) {
            break;
        }
        // The whole label must lie in the packet before it is copied. Ending exactly at the
        // packet's end passes here, but the next round then fails for want of a zero byte.
        if (offset + 1 + byte > packet_length) {
            PMVL(5, PMV_LOG_NO_ID,
                 "pmv_dns_decode_name(): NAME is invalid; label at packet offset %u reaches past "
                 "the packet length %zu",
                 static_cast<unsigned>(offset), packet_length);
            return PMV_RETURN_ERROR_INTERNAL;
        }
        // A dot goes before every label but the first, so none is left at the end.
        const std::size_t separator = written > 0 ? 1 : 0;
        // The extra 1 keeps room for the NUL. With "www" written, adding "abc" needs 3 + 1 + 3 + 1
        // = 8 bytes; a capacity of 7 is refused.
        if (output != nullptr && written + separator + byte + 1 > capacity) {
            PMVL(5, PMV_LOG_NO_ID,
                 "pmv_dns_decode_name(): NAME is invalid; Decoded NAME is longer than the "
                 "provided buffer length %u",
                 static_cast<unsigned>(capacity));
            return PMV_RETURN_ERROR_INTERNAL;
        }
        if (output != nullptr) {
            if (separator != 0) {
                output[written] = '.';
            }
            std::memcpy(output + written + separator, in + offset + 1, byte);
        }
        written += separator + byte;
        offset += 1 + byte;
    }
    // The length is stored only now; on every error path it keeps the 0 set at the start, while
    // the output may hold part of the name without a NUL.
    if (output != nullptr) {
        output[written] = '\0';
    }
    *name_length_out = written;
    return PMV_RETURN_OK;
}

// The first question begins right behind the header, so this is the decoder at offset 12.
int pmv_dns_get_question(const void* packet, std::size_t packet_length, char* output,
                         std::size_t capacity, std::size_t* name_length_out) {
    return pmv_dns_decode_name(packet, packet_length, PMV_DNS_HEADER_SIZE, output, capacity,
                               name_length_out);
}

int pmv_dns_get_first_answer(const void* packet, std::size_t packet_length,
                             PMV_DNS_RECORD* record_out) {
    // The record is cleared before any check, so a caller that ignores an error finds a null data
    // pointer and length 0.
    const std::uint8_t* in = bytes_of(packet);
    *record_out = PMV_DNS_RECORD{0, 0, nullptr, 0};
    if (packet_length < PMV_DNS_HEADER_SIZE) {
        PMVL(5, PMV_LOG_NO_ID, "DNS packet is truncated (length %zu < header size %zu)",
             packet_length, PMV_DNS_HEADER_SIZE);
        return PMV_RETURN_ERROR_INTERNAL;
    }
    if (pmv_dns_get_answer_count(packet) == 0) {
        PMVL(5, PMV_LOG_NO_ID, "DNS packet has no answer");
        return PMV_RETURN_ERROR_INTERNAL;
    }
    // With the question "a.b" the name takes bytes 12 to 16 and QTYPE and class end at 21. An
    // answer name given as a pointer ends at 23, so TYPE is at 23, RDLENGTH at 31 and the data at
    // 33.
    std::size_t offset =
        skip_questions(in, packet_length, PMV_DNS_HEADER_SIZE, pmv_dns_get_question_count(packet));
    // A failed walk must stay 0; skipping a name from offset 0 would read the header as labels.
    offset = offset == 0 ? 0 : skip_name(in, packet_length, offset);
    if (offset == 0 || offset + 10 > packet_length) {
        PMVL(5, PMV_LOG_NO_ID, "DNS encoded resource record exceeds reported packet length");
        return PMV_RETURN_ERROR_INTERNAL;
    }
    const std::size_t data_length = read16(in + offset + 8);
    // Tested before the record is filled, so the data pointer and length handed out always
    // describe bytes inside the packet.
    if (offset + 10 + data_length > packet_length) {
        PMVL(5, PMV_LOG_NO_ID, "DNS encoded resource record exceeds reported packet length");
        return PMV_RETURN_ERROR_INTERNAL;
    }
    *record_out =
        PMV_DNS_RECORD{read16(in + offset), read16(in + offset + 2), in + offset + 10, data_length};
    return PMV_RETURN_OK;
}

int pmv_dns_get_answer_of_type_txt(const void* packet, std::size_t packet_length,
                                   const char** text_out, std::size_t* length_out) {
    *text_out = nullptr;
    *length_out = 0;
    PMV_DNS_RECORD answer{};
    if (pmv_dns_get_first_answer(packet, packet_length, &answer) != PMV_RETURN_OK) {
        return PMV_RETURN_ERROR_INTERNAL;
    }
    // pmv_dns_get_first_answer() leaves type and class unjudged, so they are checked here before
    // the data is read as text.
    if (answer.type != PMV_DNS_TYPE_TXT || answer.record_class != PMV_DNS_CLASS_IN) {
        PMVL(5, PMV_LOG_NO_ID, "DNS answer is of type %u class %u, not TXT", answer.type,
             answer.record_class);
        return PMV_RETURN_ERROR_INTERNAL;
    }
    // The first data byte is the string's own length, so an empty RDATA must be ruled out before
    // reading it. With 6 bytes of data a length of 5 fits (5 + 1 = 6) and 6 is refused. Bytes
    // after the first string are ignored.
    if (answer.data_length == 0 || answer.data[0] + 1u > answer.data_length) {
        PMVL(5, PMV_LOG_NO_ID, "DNS encoded resource record exceeds reported packet length");
        return PMV_RETURN_ERROR_INTERNAL;
    }
    *text_out = reinterpret_cast<const char*>(answer.data + 1);
    *length_out = answer.data[0];
    return PMV_RETURN_OK;
}

int pmv_dns_packet_decode(PMV_DNS_PACKET_RESULT* result, const void* packet, std::size_t length,
                          char* name_output, std::size_t capacity) {
    // Measures the name, writes it if asked, then walks all questions and records. The result is
    // cleared first and filled last, so after an error it holds only the packet pointer and zeros.
    PMVE(5, PMV_LOG_NO_ID, "(length=%zu)", length);
    const std::uint8_t* in = bytes_of(packet);
    *result = PMV_DNS_PACKET_RESULT{packet, 0, 0};
    if (length < PMV_DNS_HEADER_SIZE) {
        PMVL(5, PMV_LOG_NO_ID, "DNS packet is truncated (length %u < header size %llu)",
             static_cast<unsigned>(length), static_cast<unsigned long long>(PMV_DNS_HEADER_SIZE));
        return PMV_RETURN_ERROR_INTERNAL;
    }
    const unsigned questions = pmv_dns_get_question_count(packet);
    // Returns before any record is walked, and leaves `name_output` untouched.
    if (questions == 0) {
        PMVL(5, PMV_LOG_NO_ID, "DNS packet has no question");
        return PMV_RETURN_OK;
    }
    std::size_t name_length = 0;
    // The first pass has no output buffer, so the 255-byte limit applies whatever the capacity,
    // and also when the caller wants no name.
    if (pmv_dns_decode_name(packet, length, PMV_DNS_HEADER_SIZE, nullptr, 0, &name_length) !=
        PMV_RETURN_OK) {
        PMVL(5, PMV_LOG_NO_ID, "DNS name is invalid");
        return PMV_RETURN_ERROR_INTERNAL;
    }
    if (name_length > PMV_DNS_MAX_NAME_LENGTH) {
        PMVL(5, PMV_LOG_NO_ID, "DNS question length exceeds maximum permitted size");
        return PMV_RETURN_ERROR_INTERNAL;
    }
    if (name_output != nullptr &&
        pmv_dns_decode_name(packet, length, PMV_DNS_HEADER_SIZE, name_output, capacity,
                            &name_length) != PMV_RETURN_OK) {
        PMVL(5, PMV_LOG_NO_ID, "DNS name is invalid");
        return PMV_RETURN_ERROR_INTERNAL;
    }
    // Answer, authority and additional records share one layout, so one walk covers them. Three
    // counts can add up to 196605, more than 16 bits hold.
    const unsigned records = unsigned{pmv_dns_get_answer_count(packet)} +
                             pmv_dns_get_authority_count(packet) +
                             pmv_dns_get_additional_count(packet);
    const std::size_t after_questions = skip_questions(in, length, PMV_DNS_HEADER_SIZE, questions);
    // Bytes left over after the last record are not an error.
    if (after_questions == 0 || skip_records(in, length, after_questions, records) == 0) {
        PMVL(5, PMV_LOG_NO_ID, "DNS encoded resource record exceeds reported packet length");
        return PMV_RETURN_ERROR_INTERNAL;
    }
    result->name_length = name_length;
    // The -1 for a bad question cannot occur here, since the walk above has already passed the
    // same question.
    result->qtype = static_cast<std::uint16_t>(pmv_dns_get_question_qtype(packet, length));
    return PMV_RETURN_OK;
}

int pmv_dns_validate_tld(const char* name, std::size_t length, const char* domain,
                         std::size_t domain_length) {
    const int shown = static_cast<int>(domain_length);
    // The extra byte is the dot before the domain; it also keeps the read of tail[-1] inside the
    // name. A name equal to the domain alone is refused.
    if (length < domain_length + 1) {
        PMVL(5, PMV_LOG_NO_ID,
             "pmv_dns_validate_tld: DNS question was not long enough to contain the expected NQX "
             "TLD '%.*s'",
             shown, domain);
        return PMV_RETURN_ERROR_INTERNAL;
    }
    // For "abc.example.com" (15) and "example.com" (11) the tail starts at 4 and the byte before
    // it, at 3, is the dot. Without that test "abcexample.com" would pass.
    const char* tail = name + length - domain_length;
    bool matches = tail[-1] == '.';
    for (std::size_t at = 0; matches && at < domain_length; ++at) {
        // tolower is defined only for unsigned char values and EOF, so bytes above 127 are cast
        // first.
        matches = std::tolower(static_cast<unsigned char>(tail[at])) ==
                  std::tolower(static_cast<unsigned char>(domain[at]));
    }
    if (!matches) {
        PMVL(5, PMV_LOG_NO_ID,
             "pmv_dns_validate_tld: End of DNS question didn't match expected NQX TLD '%.*s'",
             shown, domain);
        return PMV_RETURN_ERROR_INTERNAL;
    }
    return PMV_RETURN_OK;
}

void pmv_dns_set_response(void* packet, unsigned rcode) {
    PMV_ASSERT(rcode <= 15, PMV_LOG_NO_ID, "RCODE %u is out of range", rcode);
    std::uint8_t* out = bytes_of(packet);
    out[2] |= 0x80;
    // Only the low half is replaced: 0x83 with RCODE 0 becomes 0x80, so RA survives.
    out[3] = static_cast<std::uint8_t>((out[3] & 0xF0) | rcode);
}

std::size_t pmv_dns_add_resource_record(std::uint16_t type, void* output, std::uint16_t name_offset,
                                        const void* data, std::size_t length) {
    // The 12 bytes are the name pointer, TYPE, CLASS, TTL and RDLENGTH (2 + 2 + 2 + 4 + 2).
    const std::size_t size = length + 12;
    if (output == nullptr) {
        return size;
    }
    std::uint8_t* out = bytes_of(output);
    // A pointer has 14 bits for its target; offset 12 gives 0xC00C.
    write16(out, static_cast<std::uint16_t>(0xC000 | (name_offset & 0x3FFF)));
    write16(out + 2, type);
    write16(out + 4, PMV_DNS_CLASS_IN);
    write32(out + 6, PMV_DNS_ANSWER_TTL);
    write16(out + 10, static_cast<std::uint16_t>(length));
    // Null data is allowed with length 0, which pmv_dns_set_answer_of_type() uses to write the
    // fixed part alone.
    if (length > 0) {
        std::memcpy(out + 12, data, length);
    }
    return size;
}

// Turns a query into a reply in its own buffer: finds the end of the existing answers, checks all
// limits, then writes the record and updates the header. Every refusal comes before the first
// write, so a refused packet is unchanged.
int pmv_dns_set_answer_of_type(std::uint16_t type, void* packet, std::size_t capacity,
                               const void* data, std::size_t length,
                               std::size_t* packet_length_out) {
    PMVE(5, PMV_LOG_NO_ID, "(type=%u, capacity=%zu, length=%zu)", type, capacity, length);
    PMV_ASSERT(type >= 1 && type <= 16, PMV_LOG_NO_ID, "DNS answer type %u is not supported", type);
    std::uint8_t* out = bytes_of(packet);
    // The capacity is tested first so that the question count is not read from a buffer too small
    // for a header. A question is required because the answer's name points at it.
    if (capacity < PMV_DNS_HEADER_SIZE || pmv_dns_get_question_count(packet) == 0) {
        PMVL(5, PMV_LOG_NO_ID, "DNS packet has no question");
        return PMV_RETURN_ERROR_INTERNAL;
    }
    std::size_t offset =
        skip_questions(out, capacity, PMV_DNS_HEADER_SIZE, pmv_dns_get_question_count(packet));
    offset = offset == 0 ? 0 : skip_records(out, capacity, offset, pmv_dns_get_answer_count(out));
    if (offset == 0) {
        PMVL(5, PMV_LOG_NO_ID, "DNS name is invalid");
        return PMV_RETURN_ERROR_INTERNAL;
    }
    const bool is_text = type == PMV_DNS_TYPE_TXT;
    if (is_text && length > PMV_DNS_MAX_CHARACTER_STRING) {
        PMVL(5, PMV_LOG_NO_ID, "DNS TXT answer of %zu bytes is longer than one string", length);
        return PMV_RETURN_ERROR_INTERNAL;
    }
    // A TXT record's data includes the string's length byte: "hello" gives 6 bytes of RDATA and a
    // record of 18.
    const std::size_t data_length = length + (is_text ? 1 : 0);
    // One more answer would wrap a full count to 0. The call with a null output only asks for the
    // record's size.
    if (pmv_dns_get_answer_count(out) == 0xFFFF ||
        offset + pmv_dns_add_resource_record(type, nullptr, 0, nullptr, data_length) > capacity) {
        PMVL(5, PMV_LOG_NO_ID, "Insufficient space to add a DNS answer");
        return PMV_RETURN_ERROR_INTERNAL;
    }
    std::uint8_t* record = out + offset;
    // Writes the 12 fixed bytes with length 0, which leaves `offset` at the data; the true
    // RDLENGTH is then put in its place at byte 10. The data is copied separately because a TXT
    // length byte must go in between.
    offset += pmv_dns_add_resource_record(type, record, PMV_DNS_HEADER_SIZE, nullptr, 0);
    write16(record + 10, static_cast<std::uint16_t>(data_length));
    if (is_text) {
        out[offset++] = static_cast<std::uint8_t>(length);
    }
    if (length > 0) {
        std::memcpy(out + offset, data, length);
    }
    offset += length;
    pmv_dns_set_response(packet, 0);
    write16(out + 6, static_cast<std::uint16_t>(pmv_dns_get_answer_count(out) + 1));
    // The new record lies where authority and additional records would begin, so any that were
    // there are no longer whole and must not be counted.
    write16(out + 8, 0);
    write16(out + 10, 0);
    if (packet_length_out != nullptr) {
        *packet_length_out = offset;
    }
    return PMV_RETURN_OK;
}

int pmv_dns_set_answer(std::uint16_t type, void* packet, std::size_t capacity, const void* data,
                       std::size_t length, std::size_t* packet_length_out) {
    return pmv_dns_set_answer_of_type(type, packet, capacity, data, length, packet_length_out);
}

// The four address bytes are copied as they stand, first byte first: 127, 0, 0, 1 for 127.0.0.1.
int pmv_dns_set_answer_of_type_A(void* packet, std::size_t capacity, const std::uint8_t address[4],
                                 std::size_t* packet_length_out) {
    return pmv_dns_set_answer_of_type(PMV_DNS_TYPE_A, packet, capacity, address, 4,
                                      packet_length_out);
}

// The length alone bounds the text, so it needs no NUL and may be empty; an empty text gives one
// data byte, the zero length.
int pmv_dns_set_answer_of_type_txt(void* packet, std::size_t capacity, const char* text,
                                   std::size_t length, std::size_t* packet_length_out) {
    return pmv_dns_set_answer_of_type(PMV_DNS_TYPE_TXT, packet, capacity, text, length,
                                      packet_length_out);
}
