/*
 * Runs one zlib inflate stream that pulls from the caller's block and hands its output out in
 * pieces. The type given to the constructor fixes the wrapper for the life of the stream. A new
 * setInput replaces what is left of the last block, and a readOutput is a single inflate call. The
 * z_stream carries position and window from one call to the next, so the pieces come in stream
 * order.
 */
#include "web/engine/contenttype/decompression.h"

#include <climits>
#include <zlib.h>

namespace Tavrel {

namespace {

// 15 + 16 accepts the gzip wrapper alone; 15 the zlib wrapper alone.
constexpr int kGzipWindowBits = 31;
constexpr int kZlibWindowBits = 15;

std::string codeText(const char* what, int code) {
    return std::string(what) + " (" + std::to_string(code) + ")";
}

} // namespace

struct Decompression::Impl {
    z_stream stream{};
};

Decompression::Decompression(Type type) : impl_(std::make_unique<Impl>()) {
    const int windowBits = type == Type::GZIP ? kGzipWindowBits : kZlibWindowBits;
    const int code = inflateInit2(&impl_->stream, windowBits);
    if (code != Z_OK) {
        throw DecompressionException(codeText("inflateInit failed", code));
    }
}

Decompression::~Decompression() {
    inflateEnd(&impl_->stream);
}

void Decompression::setInput(const char* bytes, std::size_t count) {
    // zlib counts in 32 bits; a larger block is read up to that much, which no caller nears.
    impl_->stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    impl_->stream.avail_in = static_cast<uInt>(count > UINT_MAX ? UINT_MAX : count);
}

bool Decompression::needsInput() const {
    return impl_->stream.avail_in == 0;
}

void Decompression::noMoreInput() {}

std::size_t Decompression::readOutput(char* buffer, std::size_t capacity) {
    z_stream& stream = impl_->stream;
    const uInt room = static_cast<uInt>(capacity > UINT_MAX ? UINT_MAX : capacity);
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = room;
    const int code = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = room - stream.avail_out;
    // The buffer belongs to the caller and may be gone by the next call, so no pointer to it stays
    // behind.
    stream.next_out = nullptr;
    stream.avail_out = 0;
    switch (code) {
    case Z_NEED_DICT:
    case Z_STREAM_ERROR:
    case Z_DATA_ERROR:
    case Z_MEM_ERROR:
        throw DecompressionException(codeText("Error during inflate", code));
    // Z_BUF_ERROR lands here too: without input or room inflate makes no progress, and the caller
    // gets 0 instead of an exception.
    default:
        return produced;
    }
}

} // namespace Tavrel
