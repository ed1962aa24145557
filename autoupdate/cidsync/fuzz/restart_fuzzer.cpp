// Feeds arbitrary text to the restart index reader; every entry it reads must write back as the
// line it came from would be read again.
#include "autoupdate/cidsync/gw_cidsync.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavrel::EntrySet set;
    tavrel::gw_cidsync_restart_bytes(std::string_view(reinterpret_cast<const char*>(data), size),
                                     set);
    std::string rewritten;
    for (const tavrel::FileEntry& entry : set.entries()) {
        rewritten += entry.path + "," + std::to_string(static_cast<std::uint32_t>(entry.checksum)) +
                     "," + std::to_string(static_cast<std::uint32_t>(entry.size)) + "\n";
    }
    tavrel::EntrySet again;
    tavrel::gw_cidsync_restart_bytes(rewritten, again);
    if (again.entries() != set.entries()) {
        std::abort();
    }
    return 0;
}
