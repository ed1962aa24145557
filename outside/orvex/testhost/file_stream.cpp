/*
 * Presents a borrowed file descriptor to the engine as a stream, through a table of static
 * functions. Each function first turns the ABI pointer back into its FileStream, and answers a
 * foreign or null pointer with an error or a count of 0. Reads and writes share one position kept
 * in the object, not the descriptor's own offset, and advance it only on success.
 */
#include "outside/orvex/testhost/host_objects.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::testhost {

const OrvexStreamSlots FileStream::kSlots = {
    .QueryInterface = FileStream::queryInterface,
    .AddRef = FileStream::addRef,
    .Release = FileStream::release,
    .ReadStream = FileStream::read,
    .WriteStream = FileStream::write,
    .SeekStream = FileStream::seek,
    .GetLength = FileStream::length,
    .Truncate = FileStream::truncate,
};

FileStream::FileStream(int descriptor) : handle_{{&kSlots}, this}, descriptor_(descriptor) {}

// The slot table's address serves as the type check: only a Handle built here carries it, and abi
// is the Handle's first member, so the cast back is valid.
FileStream* FileStream::of(OrvexStream* abi) {
    return abi == nullptr || abi->slots != &kSlots ? nullptr
                                                   : reinterpret_cast<Handle*>(abi)->owner;
}

ORVEX_RESULT FileStream::queryInterface(OrvexStream* abi, const OrvexGuid* iid, void** out) {
    FileStream* self = of(abi);
    if (self == nullptr || iid == nullptr || out == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    if (!orvex_guid_equal(iid, &IID_IUnknown) && !orvex_guid_equal(iid, &TAVREL_IID_ORVEXSTREAM2)) {
        return ORVEX_E_NOINTERFACE;
    }
    ++self->references_;
    *out = abi;
    return ORVEX_S_OK;
}

uint32_t FileStream::addRef(OrvexStream* abi) {
    FileStream* self = of(abi);
    return self == nullptr ? 0 : ++self->references_;
}

// Only counts: reaching 0 destroys nothing, because the test owns the object, and further calls
// stay at 0 instead of wrapping.
uint32_t FileStream::release(OrvexStream* abi) {
    FileStream* self = of(abi);
    return self == nullptr || self->references_ == 0 ? 0 : --self->references_;
}

ORVEX_RESULT FileStream::read(OrvexStream* abi, void* buffer, uint32_t size, uint32_t* done) {
    FileStream* self = of(abi);
    if (self == nullptr || buffer == nullptr || done == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    // The request is refused whole, before any byte is read: with a limit of 100, 20 bytes at
    // position 90 fail, while 10 bytes there succeed.
    if (self->position_ + size > self->failBeyond_) {
        return ORVEX_E_STREAM_READ;
    }
    uint32_t total = 0;
    // pread may return fewer bytes than asked, so it is repeated until the request is full or the
    // file ends. The end of the file is still a success, with a smaller count.
    while (total < size) {
        const ssize_t got = ::pread(self->descriptor_, static_cast<char*>(buffer) + total,
                                    size - total, static_cast<off_t>(self->position_ + total));
        if (got < 0) {
            return ORVEX_E_STREAM_READ;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<uint32_t>(got);
    }
    *done += total;
    self->position_ += total;
    self->bytesRead_ += total;
    return ORVEX_S_OK;
}

ORVEX_RESULT FileStream::write(OrvexStream* abi, const void* buffer, uint32_t size,
                               uint32_t* done) {
    FileStream* self = of(abi);
    if (self == nullptr || buffer == nullptr || done == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    const ssize_t written =
        ::pwrite(self->descriptor_, buffer, size, static_cast<off_t>(self->position_));
    // A partial write counts as failure and leaves the position and the write count unchanged,
    // though some bytes may have reached the file.
    if (written != static_cast<ssize_t>(size)) {
        return ORVEX_E_STREAM_WRITE;
    }
    *done += size;
    self->position_ += size;
    ++self->writes_;
    return ORVEX_S_OK;
}

ORVEX_RESULT FileStream::seek(OrvexStream* abi, uint32_t low, uint32_t high, uint32_t origin,
                              uint32_t* newLow, uint32_t* newHigh) {
    FileStream* self = of(abi);
    if (self == nullptr || newLow == nullptr || newHigh == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    const uint64_t offset = uint64_t{high} << 32 | low;
    switch (origin) {
    case 0:
        self->position_ = offset;
        break;
    case 1:
        // Unsigned addition wraps, so a negative distance works as a 64-bit two's complement
        // value: both halves 0xFFFFFFFF move position 10 to 9.
        self->position_ += offset;
        break;
    case 2: {
        struct stat info {};
        if (::fstat(self->descriptor_, &info) != 0) {
            return ORVEX_E_STREAM_SEEK;
        }
        self->position_ = static_cast<uint64_t>(info.st_size) + offset;
        break;
    }
    default:
        return ORVEX_E_INVALIDARG;
    }
    *newLow = static_cast<uint32_t>(self->position_);
    *newHigh = static_cast<uint32_t>(self->position_ >> 32);
    return ORVEX_S_OK;
}

ORVEX_RESULT FileStream::length(OrvexStream* abi, uint32_t* low, uint32_t* high) {
    FileStream* self = of(abi);
    struct stat info {};
    if (self == nullptr || low == nullptr || high == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    if (::fstat(self->descriptor_, &info) != 0) {
        return ORVEX_E_STREAM_LENGTH;
    }
    *low = static_cast<uint32_t>(info.st_size);
    *high = static_cast<uint32_t>(static_cast<uint64_t>(info.st_size) >> 32);
    return ORVEX_S_OK;
}

// Sets the file's length without moving the position, and counts as a write in writes_.
ORVEX_RESULT FileStream::truncate(OrvexStream* abi, uint32_t low, uint32_t high) {
    FileStream* self = of(abi);
    if (self == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    if (::ftruncate(self->descriptor_, static_cast<off_t>(uint64_t{high} << 32 | low)) != 0) {
        return ORVEX_E_STREAM_TRUNCATE;
    }
    ++self->writes_;
    return ORVEX_S_OK;
}

} // namespace orvex::testhost
