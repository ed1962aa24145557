// The file identity of the on-access extension: a SHA-256 digest over a file's change time,
// data size, first bytes and path, so that a file changed in any of these is a new file to the
// daemon's clean-file cache. The file id is the digest's first four bytes read big-endian; the
// whole digest travels behind the path of each scan request (kvq_wire.h).
// Not for: reading the file (the check does, through the kernel).
#pragma once

#include "kext/onaccess/kvq_wire.h"
#include "platform/kernel/types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrel::kvq {

using kvq_file_digest = std::array<std::uint8_t, KVQ_FILE_DIGEST_SIZE>;

// SHA-256 over: the change time as 16 bytes (seconds, then nanoseconds, each a 64-bit integer
// in native order), the data size as a native 64-bit integer, the sample (the file's first
// bytes, at most KVQ_SAMPLE_SIZE), and the path without its NUL. 0, or ENOMEM when the digest
// cannot be computed.
int kvq_file_identity(const kernel::TimeSpec& change_time, std::uint64_t data_size,
                      std::span<const std::byte> sample, std::string_view path,
                      kvq_file_digest& digest);

std::uint32_t kvq_file_id(const kvq_file_digest& digest);

} // namespace tavrel::kvq
