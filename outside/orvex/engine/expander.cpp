/*
 * Unpacks one archive member by pulling packed bytes through a small input buffer and pushing the
 * output to a sink chunk by chunk. Stored data is copied straight through, while deflated and gzip
 * data go through a zlib loop that refills, inflates, delivers, checks the expansion ratio and
 * then decides whether the stream has ended. Both paths update the byte count and the CRC in the
 * result as they deliver, so these are meaningful even when unpacking stops early. The caller's
 * buffers are reused between members, so only one unpacking may use them at a time.
 */
#include "outside/orvex/engine/expander.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>
#include <zlib.h>

namespace orvex {

namespace {

constexpr std::size_t kInputChunk = 64 * 1024;
// Also the most that a single accept call receives from inflated data; stored data arrives in
// pieces no larger than kInputChunk.
constexpr std::size_t kOutputChunk = 256 * 1024;
// The output buffer of a member of unknown size starts at this many bytes per packed byte.
constexpr std::uint64_t kUsualRatio = 4;
// gzip looks at two bytes ahead; inflate needs some room to make progress.
constexpr std::size_t kSmallestChunk = 4 * 1024;

std::size_t chunkFor(std::uint64_t content, std::size_t largest) {
    // With the input chunk as largest, 1,000 bytes give 4,096, 10,000 stay 10,000 and 1 MiB gives
    // 65,536. The cast is lossless because the result never exceeds largest.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(content, kSmallestChunk, largest));
}

// Reads the packed bytes in chunks, keeping count of what was read.
class PackedInput {
  public:
    PackedInput(ContentSource& source, std::uint64_t offset, std::uint64_t length,
                std::span<std::uint8_t> buffer)
        : source_(source), next_(offset), left_(length), buffer_(buffer) {}

    // Appends more bytes after the kept ones; false with *failure set when the source failed.
    bool refill(const std::uint8_t* kept, std::size_t keptSize, ORVEX_RESULT* failure) {
        // The kept bytes usually lie near the end of this same buffer, so the ranges may overlap
        // and memcpy would not do. On the first call nothing is kept and the pointer is null,
        // hence the size test.
        if (keptSize > 0) {
            std::memmove(buffer_.data(), kept, keptSize);
        }
        available_ = keptSize;
        if (left_ == 0) {
            return true;
        }
        // Limits the read both to the member's packed bytes and to the room behind the kept ones.
        const auto ask =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(left_, buffer_.size() - keptSize));
        std::uint32_t done = 0;
        const ORVEX_RESULT result = source_.readAt(next_, buffer_.data() + keptSize, ask, &done);
        if (result < 0) {
            *failure = result;
            return false;
        }
        // A source shorter than it said ends the input here.
        left_ = done < ask ? 0 : left_ - done;
        next_ += done;
        read_ += done;
        available_ += done;
        return true;
    }

    std::uint8_t* data() { return buffer_.data(); }
    std::size_t available() const { return available_; }
    bool exhausted() const { return left_ == 0; }
    std::uint64_t read() const { return read_; }

  private:
    ContentSource& source_;
    std::uint64_t next_;
    std::uint64_t left_;
    std::uint64_t read_ = 0;
    std::span<std::uint8_t> buffer_;
    std::size_t available_ = 0;
};

struct InflateEnd {
    void operator()(z_stream* stream) const { inflateEnd(stream); }
};

bool deliver(ExpandResult& result, ByteSink& sink, const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return true;
    }
    // zlib's CRC starts from 0 and continues from the previous value, so feeding the chunks in
    // order gives the CRC of the whole output, across gzip members too.
    result.crc = static_cast<std::uint32_t>(crc32(result.crc, data, static_cast<uInt>(size)));
    result.produced += size;
    return sink.accept(data, size);
}

// Copies the bytes unchanged. A length of 0 skips the loop and ends as Done, while a source that
// runs out early leaves produced below length and ends as Corrupt.
ExpandResult copyStored(ContentSource& source, std::uint64_t offset, std::uint64_t length,
                        ByteSink& sink, ExpandBuffers& buffers) {
    ExpandResult result;
    PackedInput input(source, offset, length, reuse(buffers.input, chunkFor(length, kInputChunk)));
    while (!input.exhausted()) {
        if (!input.refill(nullptr, 0, &result.readFailure)) {
            result.status = ExpandStatus::ReadFailed;
            return result;
        }
        if (input.available() == 0) {
            break;
        }
        if (!deliver(result, sink, input.data(), input.available())) {
            result.status = ExpandStatus::Stopped;
            return result;
        }
    }
    if (result.produced != length) {
        result.status = ExpandStatus::Corrupt;
    }
    return result;
}

bool startsGzipMember(const std::uint8_t* data, std::size_t size) {
    return size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
}

} // namespace

// The span points into the vector, so it is valid only until the buffer next grows. Bytes left
// over from an earlier member are not cleared.
std::span<std::uint8_t> reuse(std::vector<std::uint8_t>& buffer, std::size_t wanted) {
    if (buffer.size() < wanted) {
        buffer.resize(wanted);
    }
    return std::span(buffer).first(wanted);
}

ExpandResult expand(ContentSource& source, std::uint64_t offset, std::uint64_t length,
                    Packing packing, ByteSink& sink, ExpandBuffers& buffers,
                    std::optional<std::uint64_t> expectedSize) {
    if (packing == Packing::Stored) {
        return copyStored(source, offset, length, sink, buffers);
    }
    ExpandResult result;
    z_stream stream{};
    // Adding 16 makes zlib expect a gzip header and trailer; a negative value means raw deflate
    // data without a header, which is how zip stores it.
    if (inflateInit2(&stream, packing == Packing::Gzip ? 16 + MAX_WBITS : -MAX_WBITS) != Z_OK) {
        result.status = ExpandStatus::Corrupt;
        return result;
    }
    // Set up only after a successful init, so that each later return frees zlib's state and a
    // failed init frees nothing.
    std::unique_ptr<z_stream, InflateEnd> guard(&stream);
    PackedInput input(source, offset, length, reuse(buffers.input, chunkFor(length, kInputChunk)));
    // 10,000 packed bytes of unknown size ask for 40,000 bytes of output; 100,000 would ask for
    // 400,000 and are held to 262,144.
    const std::uint64_t outputGuess =
        expectedSize ? *expectedSize : length * kUsualRatio; // grows no further than the chunk
    const std::span<std::uint8_t> output =
        reuse(buffers.output, chunkFor(outputGuess, kOutputChunk));

    while (true) {
        // gzip needs two bytes to tell whether another member follows the one that ended.
        if (stream.avail_in < 2 && !input.exhausted()) {
            // Unread input is moved to the front before new bytes are appended, so a header split
            // across two reads is seen whole.
            if (!input.refill(stream.next_in, stream.avail_in, &result.readFailure)) {
                result.status = ExpandStatus::ReadFailed;
                return result;
            }
            stream.next_in = input.data();
            stream.avail_in = static_cast<uInt>(input.available());
        }
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        const uInt before = stream.avail_in;
        const int code = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = output.size() - stream.avail_out;
        if (!deliver(result, sink, output.data(), produced)) {
            result.status = ExpandStatus::Stopped;
            return result;
        }
        const std::uint64_t consumed = input.read() - stream.avail_in;
        // Input still waiting in the buffer does not count as consumed. 1,310,720 bytes out of
        // 10,000 exceed the limit of 1,000,000 and stop here, whereas 20,000 consumed would allow
        // 2,000,000. The sink has already received the current chunk.
        if (result.produced > kBombFloor && result.produced > kBombRatio * consumed) {
            result.status = ExpandStatus::Bomb;
            return result;
        }
        if (code == Z_STREAM_END) {
            if (packing == Packing::Gzip && stream.avail_in < 2 && !input.exhausted()) {
                // Inflating a finished stream again yields no output and Z_STREAM_END once more,
                // so control comes back here with the refilled input.
                continue; // refill first, then look for another member
            }
            if (packing == Packing::Gzip && startsGzipMember(stream.next_in, stream.avail_in)) {
                // Keeps the window settings and the unread input. The counters and CRC in the
                // result run on, so the members count as one output.
                inflateReset(&stream);
                continue;
            }
            return result;
        }
        // Z_BUF_ERROR only means that no progress was possible with the present buffers, so it is
        // left to the check below.
        if (code != Z_OK && code != Z_BUF_ERROR) {
            result.status = ExpandStatus::Corrupt;
            return result;
        }
        const bool stuck = produced == 0 && stream.avail_in == before;
        if (stuck && input.exhausted()) {
            result.status = ExpandStatus::Corrupt; // the packed data ends before its stream
            return result;
        }
    }
}

} // namespace orvex
