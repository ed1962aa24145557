// Maps a whole existing file into memory, shared, for reading and writing (the disk cache file
// of the lookup engine). Failures are fatal, as the cache is set up once at start.
// Not for files that change size while mapped.
#pragma once

#include <cstdint>

struct PMV_MMAP {
    std::uint64_t size;
    std::int32_t fd;
    void* addr;
};

void pmv_mmap_open(PMV_MMAP* map, const char* path);
void pmv_mmap_close(PMV_MMAP* map);
