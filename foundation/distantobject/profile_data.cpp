#include "foundation/distantobject/profile_data.h"

#include "platform/sysinfo/sysinfo.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tavrel {

namespace {

using Table = std::array<std::uint8_t, kKVQProfileDataLength>;

// Fixed for good: every program of the suite must build the same tokens. The tables differ at
// every position, so the two kinds never coincide whatever the boot time.
constexpr Table kSystemTable = {0x5a, 0xc3, 0x17, 0x8e, 0x24, 0xf9, 0x61, 0xb0,
                                0x3d, 0x92, 0x4f, 0xe6, 0x08, 0x7b, 0xd5, 0xa1};
constexpr Table kClientTable = {0xa7, 0x1e, 0xd4, 0x63, 0xb9, 0x05, 0x8c, 0x3f,
                                0xf2, 0x6a, 0xc1, 0x58, 0x9d, 0x27, 0xe0, 0x4b};

// The position rules for the first eight bytes. Neither maps a position onto itself, which would
// cancel the table byte and leave only the boot-time byte.
constexpr std::size_t systemPosition(std::size_t index) {
    return (index * 7 + 3) % kKVQProfileDataLength;
}
constexpr std::size_t clientPosition(std::size_t index) {
    return kKVQProfileDataLength - 1 - index;
}

// The least significant byte of the boot time taken as a 32-bit integer (-1.0 gives 0xff).
// Going through 64 bits keeps the conversion defined for any boot time a clock can give.
std::uint8_t bootTimeByte(double bootTime) {
    if (!std::isfinite(bootTime) || std::fabs(bootTime) >= 9.0e18) {
        return 0;
    }
    const auto whole = static_cast<std::uint32_t>(static_cast<std::int64_t>(bootTime));
    return static_cast<std::uint8_t>(whole & 0xffu);
}

} // namespace

// The boot time changes only with a reboot, and every message carries a token built from it:
// read once per process instead of parsing /proc/stat per message. A failed read is not kept,
// so that the next token tries again and reports why.
double systemBootTime() {
    static std::atomic<double> cached{0.0}; // 0: not read yet
    if (const double known = cached.load(std::memory_order_relaxed); known > 0.0) {
        return known;
    }
    errno = 0;
    const std::optional<std::time_t> bootTime = tavrel::sysinfo::bootTime();
    if (!bootTime) {
        const int error = errno;
        std::fprintf(stderr, "sysctl: %s\n",
                     error != 0 ? std::strerror(error) : "the kernel reports no boot time");
        return -1.0;
    }
    const auto seconds = static_cast<double>(*bootTime);
    if (seconds > 0.0) {
        cached.store(seconds, std::memory_order_relaxed);
    }
    return seconds;
}

namespace {

Table tokenBytes(KVQProfileKind kind, double bootTime) {
    const bool system = kind == KVQProfileKind::System;
    const Table& table = system ? kSystemTable : kClientTable;
    const std::uint8_t low = bootTimeByte(bootTime);
    Table token{};
    for (std::size_t index = 0; index < kKVQProfileDataLength; ++index) {
        token[index] = table[index] ^ low;
    }
    for (std::size_t index = 0; index < 8; ++index) {
        token[index] ^= table[system ? systemPosition(index) : clientPosition(index)];
    }
    return token;
}

} // namespace

pl::Data KVQProfileDataForBootTime(KVQProfileKind kind, double bootTime) {
    const Table token = tokenBytes(kind, bootTime);
    return {token.begin(), token.end()};
}

bool isProfileData(KVQProfileKind kind, const pl::Data& data) {
    if (data.size() != kKVQProfileDataLength) {
        return false;
    }
    const Table token = tokenBytes(kind, systemBootTime());
    return std::equal(token.begin(), token.end(), data.begin());
}

pl::Data systemProfileData() {
    return KVQProfileDataForBootTime(KVQProfileKind::System, systemBootTime());
}

pl::Data clientProfileData() {
    return KVQProfileDataForBootTime(KVQProfileKind::Client, systemBootTime());
}

} // namespace tavrel
