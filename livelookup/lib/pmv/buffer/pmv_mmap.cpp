/*
 * Opens a file and maps it at the size it has at that moment, then undoes both steps on close
 * using the address and size kept in PMV_MMAP.
 */
#include "livelookup/lib/pmv/buffer/pmv_mmap.h"

#include "livelookup/lib/pmv/log/pmv_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

void pmv_mmap_open(PMV_MMAP* map, const char* path) {
    struct stat status {};
    // Runs before open, so a missing file is fatal here despite O_CREAT below. An empty file
    // passes, but mmap rejects a length of 0.
    if (stat(path, &status) != 0) {
        PMV_FATAL(PMV_LOG_NO_ID, "Cannot stat size of file %s", path);
    }
    map->size = static_cast<std::uint64_t>(status.st_size);
    map->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (map->fd < 0) {
        PMV_FATAL(PMV_LOG_NO_ID, "Failed to open file %s: %s", path, std::strerror(errno));
    }
    map->addr = mmap(nullptr, map->size, PROT_READ | PROT_WRITE, MAP_SHARED, map->fd, 0);
    if (map->addr == MAP_FAILED) {
        PMV_FATAL(PMV_LOG_NO_ID, "Failed to mmap file %s: %s", path, std::strerror(errno));
    }
}

void pmv_mmap_close(PMV_MMAP* map) {
    if (munmap(map->addr, map->size) != 0) {
        PMV_FATAL(PMV_LOG_NO_ID, "Fail to munmap file: %s", std::strerror(errno));
    }
    close(map->fd);
    map->fd = -1;
    map->addr = nullptr;
}
