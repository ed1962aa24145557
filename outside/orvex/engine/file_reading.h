// Reading a whole virus-data file through file functions handed in: the host's exported
// functions when the engine loads its data, the caller's callbacks when a container is opened
// with CreateQuorbeler. The engine never opens files on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex {

struct FileCalls {
    int (*open)(const char* path, int flags, ...) = nullptr;
    int32_t (*read)(int descriptor, void* buffer, int32_t length) = nullptr;
    int (*close)(int descriptor) = nullptr;
    // Optional: lets an oversized file be refused before it is read.
    int64_t (*lseek)(int descriptor, int32_t offset, int origin) = nullptr;
};

enum class ReadStatus { Ok, Missing, Unreadable, TooLarge };

ReadStatus readWholeFile(const FileCalls& calls, const std::string& path, std::size_t limit,
                         std::string* content);

} // namespace orvex
