// Wire formats of the on-access kernel extension "com.tavrel.kext.kvq" and the on-access
// daemon: the kext scan request (extension to daemon, once per check), the kext file request
// (daemon to extension), the kext reply, and the command record written to "machdep.kvq".
// Integers are in the machine's native byte order; both ends run on one machine. Header-only,
// so the daemon includes it without linking the extension.
//
// Every message on a connection starts with a 24-byte header; a file request or reply carries
// up to 8001 data bytes behind it (the extension's message area is 24 + 8001 bytes).
//
// Kext scan request (57 to 1080 bytes):
//
//   offset            width  field
//   0                 u32    file id: the first 4 bytes of the file digest, big-endian
//   4                 4      reserved (content undefined)
//   8                 u32    reserved (the code of the connection's previous request)
//   12                u32    path length including its NUL; 0 when the path is unknown
//   16                u32    process id of the accessing process
//   20                u32    kauth action bits of the access
//   24                P      the path, NUL-terminated; P = path length, or 1 (a single NUL)
//                            when the path length is 0
//   24 + P            32     file digest: the whole SHA-256 file identity, of which the file
//                            id is the first 4 bytes. A cache of clean files keys by these
//                            bytes (at least their first 16), never by the file id alone,
//                            since anyone can make a file whose id collides with a clean one.
//
// The digest comes last so that the header and path keep the offsets they have always had.
// kext_scan_request_digest() finds it and checks the request's shape.
// Not for: the extension's own state (kvq_state.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace tavrel::kvq {

inline constexpr std::string_view KVQ_CONTROL_NAME = "com.tavrel.kext.kvq";
inline constexpr std::string_view KVQ_SYSCTL_NAME = "machdep.kvq";

inline constexpr std::size_t KVQ_MESSAGE_HEADER_SIZE = 24;
inline constexpr std::size_t KVQ_MESSAGE_DATA_SIZE = 8001;
inline constexpr std::size_t KVQ_MESSAGE_AREA_SIZE =
    KVQ_MESSAGE_HEADER_SIZE + KVQ_MESSAGE_DATA_SIZE;
// Every file request and reply carries at least one data byte.
inline constexpr std::size_t KVQ_MESSAGE_MIN_SIZE = KVQ_MESSAGE_HEADER_SIZE + 1;
inline constexpr std::size_t KVQ_PATH_SIZE = 1024; // including the NUL
inline constexpr std::size_t KVQ_SAMPLE_SIZE = 512;
inline constexpr std::size_t KVQ_FILE_DIGEST_SIZE = 32;
inline constexpr std::size_t KVQ_SCAN_REQUEST_MIN_SIZE =
    KVQ_MESSAGE_HEADER_SIZE + 1 + KVQ_FILE_DIGEST_SIZE;
inline constexpr std::size_t KVQ_SCAN_REQUEST_MAX_SIZE =
    KVQ_MESSAGE_HEADER_SIZE + KVQ_PATH_SIZE + KVQ_FILE_DIGEST_SIZE;

// Request codes of the kext file request.
inline constexpr std::uint32_t KVQ_KCTL_REQ_READ = 0;
inline constexpr std::uint32_t KVQ_KCTL_REQ_WRITE = 1;
inline constexpr std::uint32_t KVQ_KCTL_REQ_GETSIZE = 2;
inline constexpr std::uint32_t KVQ_KCTL_REQ_COMPLETE = 3;
inline constexpr std::uint32_t KVQ_KCTL_REQ_SETSIZE = 4;

// Results: the first data byte of a file request (the verdict so far, or for COMPLETE the
// final one), and what a check answers. 0 is a pending entry, or a check that scanned nothing.
inline constexpr std::uint8_t KVQ_RESULT_NONE = 0;
inline constexpr std::uint8_t KVQ_RESULT_ALLOW = 1;
inline constexpr std::uint8_t KVQ_RESULT_DENY = 2;
inline constexpr std::uint8_t KVQ_RESULT_ABORT = 3;

// Commands of the "machdep.kvq" record. Every command is for root only.
inline constexpr std::uint32_t KVQ_CMD_ACTIVATE = 0;
inline constexpr std::uint32_t KVQ_CMD_DEACTIVATE = 1;
inline constexpr std::uint32_t KVQ_CMD_PROBE = 2;
inline constexpr std::uint32_t KVQ_CMD_EXCLUDE_SELF = 3;
inline constexpr std::uint32_t KVQ_CMD_INCLUDE_SELF = 4;
inline constexpr std::uint32_t KVQ_CMD_ADD_PATH_RULE = 5;
inline constexpr std::uint32_t KVQ_CMD_CLEAR_PATH_RULES = 6;
inline constexpr std::uint32_t KVQ_CMD_SCAN_NETWORK = 7;
inline constexpr std::uint32_t KVQ_CMD_SKIP_NETWORK = 8;
inline constexpr std::uint32_t KVQ_CMD_SCAN_XATTR = 9;
inline constexpr std::uint32_t KVQ_CMD_SKIP_XATTR = 10;
inline constexpr std::uint32_t KVQ_CMD_ABORT = 11;

struct kext_scan_request_header {
    std::uint32_t file_id;
    std::uint8_t reserved[4];
    std::uint32_t previous_request;
    std::uint32_t path_length;
    std::uint32_t pid;
    std::uint32_t action;
};
static_assert(sizeof(kext_scan_request_header) == 24);
static_assert(offsetof(kext_scan_request_header, file_id) == 0);
static_assert(offsetof(kext_scan_request_header, reserved) == 4);
static_assert(offsetof(kext_scan_request_header, previous_request) == 8);
static_assert(offsetof(kext_scan_request_header, path_length) == 12);
static_assert(offsetof(kext_scan_request_header, pid) == 16);
static_assert(offsetof(kext_scan_request_header, action) == 20);

// Kext file request (daemon to extension, 25 to 8025 bytes). Data: WRITE the bytes to write;
// READ, GETSIZE, SETSIZE, COMPLETE: first byte the result so far (for COMPLETE the verdict).
struct kext_file_request_header {
    std::uint64_t offset; // READ, WRITE: file offset; SETSIZE: the new size
    std::uint32_t request;
    std::uint32_t length; // READ: bytes wanted; WRITE, SETSIZE: bytes carried
    std::uint8_t unused[8];
};
static_assert(sizeof(kext_file_request_header) == 24);
static_assert(offsetof(kext_file_request_header, offset) == 0);
static_assert(offsetof(kext_file_request_header, request) == 8);
static_assert(offsetof(kext_file_request_header, length) == 12);
static_assert(offsetof(kext_file_request_header, unused) == 16);

// Kext reply (extension to daemon). Data: READ the bytes read; GETSIZE the size as u64;
// SETSIZE the request's data echoed.
struct kext_reply_header {
    std::uint32_t error; // 0 or the kernel's error number
    std::uint8_t reserved[4];
    std::uint32_t request; // the request code, echoed
    std::uint32_t count;   // READ, WRITE: bytes moved; GETSIZE: 8; SETSIZE: length echoed
    std::uint8_t reserved2[8];
};
static_assert(sizeof(kext_reply_header) == 24);
static_assert(offsetof(kext_reply_header, error) == 0);
static_assert(offsetof(kext_reply_header, reserved) == 4);
static_assert(offsetof(kext_reply_header, request) == 8);
static_assert(offsetof(kext_reply_header, count) == 12);
static_assert(offsetof(kext_reply_header, reserved2) == 16);

// Written to "machdep.kvq", exactly 1028 bytes.
struct kext_control_command_record {
    std::uint32_t command;
    char text[1024]; // command 5: the rule text, NUL-terminated
};
static_assert(sizeof(kext_control_command_record) == 1028);
static_assert(offsetof(kext_control_command_record, command) == 0);
static_assert(offsetof(kext_control_command_record, text) == 4);

static_assert(std::is_trivially_copyable_v<kext_scan_request_header> &&
              std::is_trivially_copyable_v<kext_file_request_header> &&
              std::is_trivially_copyable_v<kext_reply_header> &&
              std::is_trivially_copyable_v<kext_control_command_record>);

// Bytes the path takes in a scan request whose path length is `path_length`.
constexpr std::size_t kext_scan_request_path_field(std::uint32_t path_length) {
    return path_length == 0 ? 1 : path_length;
}

constexpr std::size_t kext_scan_request_size(std::uint32_t path_length) {
    return KVQ_MESSAGE_HEADER_SIZE + kext_scan_request_path_field(path_length) +
           KVQ_FILE_DIGEST_SIZE;
}

// The file digest of a received scan request, or nothing when the request is not one: its
// size must match its path length and the path must end in its NUL.
inline std::optional<std::array<std::uint8_t, KVQ_FILE_DIGEST_SIZE>>
kext_scan_request_digest(std::span<const std::byte> request) {
    if (request.size() < KVQ_SCAN_REQUEST_MIN_SIZE || request.size() > KVQ_SCAN_REQUEST_MAX_SIZE) {
        return std::nullopt;
    }
    kext_scan_request_header header;
    std::memcpy(&header, request.data(), sizeof header);
    if (header.path_length > KVQ_PATH_SIZE ||
        request.size() != kext_scan_request_size(header.path_length)) {
        return std::nullopt;
    }
    const std::size_t field = kext_scan_request_path_field(header.path_length);
    if (request[KVQ_MESSAGE_HEADER_SIZE + field - 1] != std::byte{0}) {
        return std::nullopt;
    }
    std::array<std::uint8_t, KVQ_FILE_DIGEST_SIZE> digest;
    std::memcpy(digest.data(), request.data() + KVQ_MESSAGE_HEADER_SIZE + field, digest.size());
    return digest;
}

} // namespace tavrel::kvq
