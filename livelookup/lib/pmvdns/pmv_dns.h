// libpmv-dns: reads and writes DNS messages (RFC 1035) for the live-lookup libraries and for the
// servers and tests of the lookup protocol. Header fields, query builders, a name decoder that
// follows one compression pointer, the reader of a reply's first answer record, answer builders,
// a whole-packet check, and the URL-to-query-name encoding with its pieces.
// This is the one reader of DNS replies: the protocol engine (nqx2) builds its query packets and
// judges a reply's header itself, but reads the reply's question and answer records here; the
// lookup transports read a reply's message id here. Not a resolver. The reference server of the
// tests keeps a parser of its own on purpose, so that the tests have an independent side.
//
// Every reader takes the packet's real length and never reads past it. Header accessors need a
// packet of at least PMV_DNS_HEADER_SIZE bytes (the caller's contract). Results are pmv return
// codes: PMV_RETURN_OK, PMV_RETURN_ERROR_INTERNAL for a bad packet or too little room,
// PMV_RETURN_ERROR_INVALID_URI for the URL encoding.
//
// Threads: pure functions over caller memory; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t PMV_DNS_HEADER_SIZE = 12;
inline constexpr std::size_t PMV_DNS_MAX_NAME_LENGTH = 255;
inline constexpr std::size_t PMV_DNS_MAX_LABEL_LENGTH = 63;
inline constexpr std::size_t PMV_DNS_MAX_CHARACTER_STRING = 255;
inline constexpr std::uint16_t PMV_DNS_TYPE_A = 1;
inline constexpr std::uint16_t PMV_DNS_TYPE_TXT = 16;
inline constexpr std::uint16_t PMV_DNS_TYPE_AAAA = 28;
inline constexpr std::uint16_t PMV_DNS_CLASS_IN = 1;
inline constexpr std::uint32_t PMV_DNS_ANSWER_TTL = 10;
inline constexpr std::uint8_t PMV_DNS_RCODE_NXDOMAIN = 3;
// The binary SHA-1 size; the URL encoder needs more room than this to write a hashed path.
inline constexpr std::size_t NQX2_CHECKSUM_BINARY_SIZE = 20;

// Header fields.
std::uint16_t pmv_dns_get_query_id(const void* packet);
void pmv_dns_set_query_id(void* packet, std::uint16_t id);
bool pmv_dns_is_response(const void* packet);
unsigned pmv_dns_get_opcode(const void* packet);
bool pmv_dns_is_authoritative(const void* packet);
bool pmv_dns_is_truncated(const void* packet);
bool pmv_dns_is_recursion_desired(const void* packet);
bool pmv_dns_is_recursion_available(const void* packet);
unsigned pmv_dns_get_rcode(const void* packet);
std::uint16_t pmv_dns_get_question_count(const void* packet);
std::uint16_t pmv_dns_get_answer_count(const void* packet);
std::uint16_t pmv_dns_get_authority_count(const void* packet);
std::uint16_t pmv_dns_get_additional_count(const void* packet);
// RCODE 3 with no answer.
bool pmv_dns_is_nxdomain(const void* packet);

// A query of one question: `name`, then `second_part` (for example the lookup domain) when given,
// as labels, then QTYPE and class IN. Needs 18 + name length (+ second part length + 1) bytes.
// `length_out` (may be null) receives the packet length.
int pmv_dns_create_query(void* packet, std::size_t capacity, std::size_t* length_out,
                         std::uint16_t id, std::uint16_t qtype, const char* name,
                         std::size_t name_length, const char* second_part,
                         std::size_t second_part_length);
int pmv_dns_create_query_of_type_txt(void* packet, std::size_t capacity, std::size_t* length_out,
                                     std::uint16_t id, const char* name, std::size_t name_length,
                                     const char* second_part, std::size_t second_part_length);

// Offset just past the name at `offset` (a compression pointer ends it; it is not followed), or 0
// when the name runs past `length` or holds a length byte with only one of the top bits set.
std::size_t pmv_dns_skip_name(const void* packet, std::size_t length, std::size_t offset);

// The QTYPE after the first question's name. Set leaves a packet with an invalid first name
// unchanged and returns 11; get returns -1 for one.
int pmv_dns_set_question_qtype(void* packet, std::size_t length, std::uint16_t qtype);
int pmv_dns_get_question_qtype(const void* packet, std::size_t length);

// The name at `offset`: labels joined with dots, no trailing dot, NUL-terminated in `output`
// when given (which then needs room for the NUL too). One compression pointer is followed; a
// second one, an invalid length byte, an overflow of the output or a read past the packet give
// 11. `name_length_out` is required and a given output needs a non-zero capacity.
int pmv_dns_decode_name(const void* packet, std::size_t packet_length, std::size_t offset,
                        char* output, std::size_t capacity, std::size_t* name_length_out);
// The first question's name.
int pmv_dns_get_question(const void* packet, std::size_t packet_length, char* output,
                         std::size_t capacity, std::size_t* name_length_out);
// The first character-string of the first answer, which must be TXT of class IN; `text_out`
// points into the packet.
int pmv_dns_get_answer_of_type_txt(const void* packet, std::size_t packet_length,
                                   const char** text_out, std::size_t* length_out);

// One resource record as read from a packet; `data` points into the packet.
struct PMV_DNS_RECORD {
    std::uint16_t type;
    std::uint16_t record_class;
    const std::uint8_t* data;
    std::size_t data_length;
};
// The first answer record after the packet's QDCOUNT questions. Every name on the way ends at its
// zero byte or at a compression pointer (0xC0); a length byte with only one of the two top bits
// set is refused, not taken for a pointer. The fixed fields and the RDATA must lie inside the
// packet. 11 for a packet without answer or one that breaks any of this; TYPE and CLASS are the
// caller's to judge.
int pmv_dns_get_first_answer(const void* packet, std::size_t packet_length,
                             PMV_DNS_RECORD* record_out);

struct PMV_DNS_PACKET_RESULT {
    const void* packet;
    std::size_t name_length; // of the first question, decoded
    std::uint16_t qtype;     // of the first question
};

// Checks a whole packet: header, every question and resource record within the length, a
// decodable first question of at most 255 bytes (written to `name_output`). A packet without a
// question is accepted with name length 0 and QTYPE 0.
int pmv_dns_packet_decode(PMV_DNS_PACKET_RESULT* result, const void* packet, std::size_t length,
                          char* name_output, std::size_t capacity);

// 0 when the name ends with "." and the lookup domain (letter case ignored), else 11.
int pmv_dns_validate_tld(const char* name, std::size_t length, const char* domain,
                         std::size_t domain_length);

// Answering. set_response sets QR and the RCODE (0-15).
void pmv_dns_set_response(void* packet, unsigned rcode);
// Appends one answer after the questions and existing answers of the packet held in `packet`
// (walked within `capacity`): name pointer to offset 12, `type`, class IN, TTL 10, the data as
// RDATA (for TXT one character-string of at most 255 bytes). Sets QR, clears RCODE, increments
// ANCOUNT and zeroes NSCOUNT and ARCOUNT. Types 1-16 only.
int pmv_dns_set_answer_of_type(std::uint16_t type, void* packet, std::size_t capacity,
                               const void* data, std::size_t length,
                               std::size_t* packet_length_out);
int pmv_dns_set_answer(std::uint16_t type, void* packet, std::size_t capacity, const void* data,
                       std::size_t length, std::size_t* packet_length_out);
int pmv_dns_set_answer_of_type_A(void* packet, std::size_t capacity, const std::uint8_t address[4],
                                 std::size_t* packet_length_out);
int pmv_dns_set_answer_of_type_txt(void* packet, std::size_t capacity, const char* text,
                                   std::size_t length, std::size_t* packet_length_out);
// One resource record named by a pointer to `name_offset`, class IN, TTL 10, raw RDATA. Returns
// its size (length + 12); with a null output only reports it.
std::size_t pmv_dns_add_resource_record(std::uint16_t type, void* output, std::uint16_t name_offset,
                                        const void* data, std::size_t length);

// The library's URL-to-name encoding: "host[/path]" becomes the path part ("<count>.<labels>",
// or "1.<SHA-1 hex>" when it does not fit, or "0." for a host starting with a digit and no
// path), a dot, and the host written right to left into the space left; all letter-rotated.
// NUL-terminated; `length_out` excludes the NUL.
int pmv_dns_uri_encode(char* output, std::size_t capacity, std::size_t* length_out, const char* url,
                       std::size_t url_length);
// Its pieces, which the protocol engine's encoder shares. The path as "<label count>.<labels>"
// (letters and digits kept, other bytes "-hh" or "x-hh"), not NUL-terminated: its length, or 0
// when it does not fit below `capacity` or needs more labels than one hexadecimal digit counts.
std::size_t pmv_dns_uri_encode_path(char* output, std::size_t capacity, const char* path,
                                    std::size_t length);
// "1." and the 40 lower-case hexadecimal digits of the path's SHA-1 (42 bytes), or 0.
std::size_t pmv_dns_uri_encode_hashed_path(char* output, const char* path, std::size_t length);
// The host cut to `room` bytes from its end (whole labels first, each label to its last 63
// bytes, brackets dropped, ':' written '-') at the start of `area`: its length, or 0 for a host
// with an empty label. Not NUL-terminated and not rotated.
std::size_t pmv_dns_uri_encode_host(char* area, std::size_t room, const char* host,
                                    std::size_t length);
// The reverse for a name without zone, server and domain: "host[/path]". `consumed_out` (may be
// null) receives the bytes of the name read.
int pmv_dns_uri_decode(char* output, std::size_t capacity, std::size_t* length_out,
                       const char* name, std::size_t length, std::size_t* consumed_out);
