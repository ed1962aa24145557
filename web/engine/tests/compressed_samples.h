// Test helpers: gzip and zlib streams of given bytes, a raw deflate stream, and a gzip stream of
// many zeros written directly (a bomb, made in milliseconds instead of compressing it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <zlib.h>

namespace compressed {

enum class Wrapper { Gzip = 31, Zlib = 15, Raw = -15 };

inline std::string deflated(const std::string& bytes, Wrapper wrapper) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, static_cast<int>(wrapper), 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int code = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (code != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    return out;
}

// Deflate bits go out least significant first; Huffman codes most significant bit first.
class BitWriter {
  public:
    void bits(std::uint32_t value, int count) {
        pending_ |= static_cast<std::uint64_t>(value) << used_;
        used_ += count;
        while (used_ >= 8) {
            out_ += static_cast<char>(pending_ & 0xFF);
            pending_ >>= 8;
            used_ -= 8;
        }
    }
    void code(std::uint32_t value, int count) {
        std::uint32_t reversed = 0;
        for (int i = 0; i < count; ++i) {
            reversed |= ((value >> i) & 1u) << (count - 1 - i);
        }
        bits(reversed, count);
    }
    std::string finish() {
        if (used_ != 0) {
            out_ += static_cast<char>(pending_ & 0xFF);
        }
        return out_;
    }

  private:
    std::string out_;
    std::uint64_t pending_ = 0;
    int used_ = 0;
};

inline void littleEndian32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// A gzip member of count zero bytes (count >= 1): one literal zero, then matches of 258 bytes at
// distance 1, in one block of the fixed codes (13 bits per 258 bytes).
inline std::string gzipOfZeros(std::uint64_t count) {
    constexpr std::uint32_t kLiteralZero = 0x30; // 8 bits
    constexpr std::uint32_t kLength258 = 0xC5;   // 8 bits
    constexpr std::uint32_t kEndOfBlock = 0;     // 7 bits
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    BitWriter writer;
    writer.bits(1, 1); // the last block
    writer.bits(1, 2); // fixed codes
    writer.code(kLiteralZero, 8);
    const std::uint64_t rest = count - 1;
    // Length 258 then distance 1 (five zero bits), as 13 bits ready to go.
    BitWriter match;
    match.code(kLength258, 8);
    const std::uint32_t matchBits = static_cast<unsigned char>(match.finish()[0]);
    for (std::uint64_t i = 0; i < rest / 258; ++i) {
        writer.bits(matchBits, 13);
    }
    for (std::uint64_t i = 0; i < rest % 258; ++i) {
        writer.code(kLiteralZero, 8);
    }
    writer.code(kEndOfBlock, 7);
    out += writer.finish();
    // The checksum of the zeros, from that of one MiB combined as often as it fits.
    constexpr std::uint64_t kPiece = 1 << 20;
    const std::string piece(kPiece, '\0');
    const uLong pieceCrc = crc32(0, reinterpret_cast<const Bytef*>(piece.data()), kPiece);
    uLong crc = crc32(0, nullptr, 0);
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t step = std::min(kPiece, count - done);
        const uLong stepCrc =
            step == kPiece
                ? pieceCrc
                : crc32(0, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(step));
        crc = crc32_combine(crc, stepCrc, static_cast<z_off_t>(step));
        done += step;
    }
    littleEndian32(out, static_cast<std::uint32_t>(crc));
    littleEndian32(out, static_cast<std::uint32_t>(count & 0xFFFFFFFFu));
    return out;
}

// The whole of a gzip or zlib stream inflated (for checking the helpers on small inputs).
inline std::string inflatedWhole(const std::string& bytes, Wrapper wrapper) {
    z_stream stream{};
    if (inflateInit2(&stream, static_cast<int>(wrapper)) != Z_OK) {
        throw std::runtime_error("inflateInit2");
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buffer[4096];
    int code = Z_OK;
    while (code == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        code = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    if (code != Z_STREAM_END) {
        throw std::runtime_error("inflate " + std::to_string(code));
    }
    return out;
}

} // namespace compressed
