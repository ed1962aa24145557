// Making a file writable for the engine's disinfection, and restoring it afterwards.
//
// Credentials change for the calling thread only: the thread's file-system group id (setfsgid is
// a per-thread system call on Linux), never the process's group id, which every other thread of
// the daemon would see. Write permission is added for the owner or the group, never for others:
// a world-writable moment lets any local user replace the content being disinfected.

#include "enginehost/engine_platform.h"
#include "platform/log/client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

struct VENG_DisinfectRecord {
    int32_t groupChanged;
    uint32_t savedGroup;
    int32_t modeChanged;
    uint16_t savedMode;
};

namespace {

// Results of the two functions, as the engine knows them.
constexpr int kNoRecordPointer = 10;
constexpr int kNoPath = 13;
constexpr int kNoMemory = 8;
constexpr int kNotWritable = 22;

constexpr gid_t kInvalidGroup = static_cast<gid_t>(-1);

// Kernel permission checks use the file-system ids; AT_EACCESS makes the test use them too.
bool writableByThisThread(const char* path) {
    return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

gid_t threadFileSystemGroup() {
    // An invalid id changes nothing and answers the id in force.
    return static_cast<gid_t>(::setfsgid(kInvalidGroup));
}

// setfsgid answers the previous id whether or not it switched, so the switch is checked.
bool switchThreadFileSystemGroup(gid_t group) {
    ::setfsgid(group);
    return threadFileSystemGroup() == group;
}

// Puts the file's mode back. A failure leaves the file writable by more than its owner chose,
// so it is logged (with a fixed buffer: nothing here may throw into the engine).
bool restoreMode(const char* path, mode_t mode) {
    if (::chmod(path, mode) == 0) {
        return true;
    }
    char text[1200];
    std::snprintf(text, sizeof text, "could not restore mode %04o of %s: %s",
                  static_cast<unsigned>(mode), path, std::strerror(errno));
    tavrel::log::log(nullptr, tavrel::log::Level::Error, text);
    return false;
}

void discard(VENG_DisinfectRecord** record) {
    std::free(*record);
    *record = nullptr;
}

} // namespace

extern "C" {

int VENG_PreDisinfect(const char* path, VENG_DisinfectRecord** record) {
    if (record == nullptr) {
        return kNoRecordPointer;
    }
    *record = nullptr;
    if (path == nullptr) {
        return kNoPath;
    }
    if (writableByThisThread(path)) {
        return 0;
    }
    *record = static_cast<VENG_DisinfectRecord*>(std::calloc(1, sizeof(VENG_DisinfectRecord)));
    if (*record == nullptr) {
        return kNoMemory;
    }
    VENG_DisinfectRecord& saved = **record;
    saved.savedGroup = threadFileSystemGroup();

    struct stat info {};
    if (::stat(path, &info) != 0) {
        discard(record);
        return kNotWritable;
    }
    saved.savedMode = static_cast<uint16_t>(info.st_mode & 07777);

    if (info.st_gid != saved.savedGroup && switchThreadFileSystemGroup(info.st_gid)) {
        saved.groupChanged = 1;
        if (writableByThisThread(path)) {
            return 0;
        }
    }

    saved.modeChanged = 1;
    for (const mode_t bit : {S_IWUSR, S_IWGRP}) {
        if (::chmod(path, saved.savedMode | bit) != 0) {
            continue;
        }
        if (writableByThisThread(path)) {
            return 0;
        }
        restoreMode(path, saved.savedMode);
    }

    if (saved.groupChanged != 0) {
        switchThreadFileSystemGroup(saved.savedGroup);
    }
    discard(record);
    return kNotWritable;
}

int VENG_PostDisinfect(const char* path, VENG_DisinfectRecord* record) {
    if (path == nullptr) {
        std::free(record);
        return kNoPath;
    }
    if (record == nullptr) {
        return 0;
    }
    int result = 0;
    if (record->modeChanged != 0 && !restoreMode(path, record->savedMode)) {
        result = kNotWritable;
    }
    if (record->groupChanged != 0) {
        switchThreadFileSystemGroup(record->savedGroup);
    }
    std::free(record);
    return result;
}

} // extern "C"
