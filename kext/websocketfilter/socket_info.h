// The records the web extension keeps and hands out: `socket_info`, one per attached browser
// socket (the same 3336 bytes the web-protection daemon receives from selector 0, so the layout
// is a wire format: native byte order for the integers, socket addresses as the kernel stores
// them), and the 8-byte trusted subnet entry that selector 2 carries.
// Not for: keeping them (socket_filter.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::hkb {

inline constexpr std::size_t kSocketInfoNameSize = 1024;
inline constexpr std::size_t kSocketInfoAddressSize = 128;

struct socket_info {
    char process_name[kSocketInfoNameSize]; // NUL-terminated
    char reserved[2048];                    // zero
    std::int32_t pid;
    std::int32_t uid; // of the creating thread
    // Stored when the socket is bound: the address's own length, the rest zero.
    unsigned char local_address[kSocketInfoAddressSize];
    // Stored before the destination is rewritten: the address's own length, the rest zero.
    unsigned char remote_address[kSocketInfoAddressSize];
};

static_assert(sizeof(socket_info) == 3336);
static_assert(offsetof(socket_info, process_name) == 0);
static_assert(offsetof(socket_info, reserved) == 1024);
static_assert(offsetof(socket_info, pid) == 3072);
static_assert(offsetof(socket_info, uid) == 3076);
static_assert(offsetof(socket_info, local_address) == 3080);
static_assert(offsetof(socket_info, remote_address) == 3208);

struct trusted_subnet_entry {
    std::uint32_t address;       // IPv4, network byte order
    std::uint32_t prefix_length; // bits, native byte order
};

static_assert(sizeof(trusted_subnet_entry) == 8);
static_assert(offsetof(trusted_subnet_entry, address) == 0);
static_assert(offsetof(trusted_subnet_entry, prefix_length) == 4);

} // namespace tavrel::hkb
