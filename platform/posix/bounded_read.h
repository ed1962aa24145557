// Reads a whole regular file that someone else may have put in place: opened without blocking
// (a FIFO or device in the file's place cannot hang the reader), optionally without following a
// link in its place, and never more than a bound.
// Not for: streaming large files, or files the caller created itself and trusts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tavrel {

enum class LinkPolicy { Follow, DoNotFollow };

struct BoundedRead {
    enum class Outcome {
        Read,       // bytes holds the whole file
        Missing,    // no such file (or, with DoNotFollow, a link in its place)
        NotRegular, // a folder, FIFO, device or socket
        TooLarge,   // more than the bound, now or while being read
        Failed,     // open, fstat or read failed: see error
    };
    Outcome outcome = Outcome::Failed;
    std::vector<std::uint8_t> bytes;
    struct stat status {};
    std::string error;

    explicit operator bool() const { return outcome == Outcome::Read; }
};

BoundedRead readRegularFile(const std::string& path, std::size_t maxSize, LinkPolicy links);

} // namespace tavrel
