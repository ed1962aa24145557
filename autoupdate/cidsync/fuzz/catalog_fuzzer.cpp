// Feeds arbitrary bytes to the catalogue reader, which reads what an update server sent before
// anything else looks at it; the entries it hands out must stay in entry order and findable.
#include "autoupdate/cidsync/gw_cidsync.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::string> guids = {"{5B7E1A42-9D3C-4F60-A8B1-2C9E7D04F3A6}"};
    tavrel::EntrySet set;
    std::vector<std::string> folders;
    std::uint32_t checkError = 0;
    (void)tavrel::gw_cidsync_catalog_bytes({data, size}, guids, set, &folders, checkError);
    const auto& entries = set.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if ((i > 0 && tavrel::gw_cidsync_comparision(entries[i - 1], entries[i]) > 0) ||
            !set.contains(entries[i])) {
            std::abort();
        }
    }
    return 0;
}
