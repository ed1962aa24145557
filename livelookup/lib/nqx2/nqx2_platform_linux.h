// The platform table that the lookup service installs into the protocol engine on Linux
// (nqx2_initialize_oem_optional(nqx2_oem_get_oem_optional())): the wall clock read through
// mock_gettimeofday, 32- and 64-bit FNV-1a over lower-cased bytes, and the disk cache file
// "nqx3_cache.dat" in the directory named by the lookup service's application data directory
// attribute, read and written in place at exactly the configured size.
// Not for the engine's own locks, log or SHA-1 hooks (nqx2.h).
//
// Threads: the engine calls the file functions under its cache lock.
#pragma once

#include "livelookup/lib/nqx2/nqx2.h"

// The lookup service's application data directory attribute (class 1, index 14).
inline constexpr std::uint32_t NQX2_ATTRIBUTE_APP_DATA_DIRECTORY = nqx2_attribute_id(1, 14);
