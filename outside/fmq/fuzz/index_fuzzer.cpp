// Feeds arbitrary bytes as a repository index: a parsed index holds only paths that stay below
// the folder they are joined onto, each listed once, and writes back to an index that parses to
// the same entries.
#include "outside/fmq/fmq_index.h"

#include <cstdlib>
#include <set>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrel::fmq;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto index = fmq_parse_index(text);
    if (!index) {
        return 0;
    }
    std::set<std::string> paths;
    for (const FMQIndexEntry& entry : index->entries) {
        if (!fmq_is_safe_relative_path(entry.path) || !paths.insert(entry.path).second ||
            entry.path.find('\n') != std::string::npos) {
            std::abort();
        }
    }
    const auto again = fmq_parse_index(fmq_index_text(*index));
    if (!again || again->version != index->version ||
        again->entries.size() != index->entries.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < index->entries.size(); ++i) {
        if (again->entries[i].path != index->entries[i].path ||
            again->entries[i].size != index->entries[i].size ||
            again->entries[i].sha256 != index->entries[i].sha256) {
            std::abort();
        }
    }
    return 0;
}
