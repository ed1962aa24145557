/*
 * Builds zip archives and gzip streams as byte strings, writing each header field by field, low
 * byte first, with zlib doing the deflating and the checksums. buildZip walks the members once and
 * grows two strings side by side: local headers with their data, and the central directory, which
 * is joined on at the end. overlappingZip and nestedZips both start from its output, so a change
 * to its layout reaches them too. Sizes and offsets are cut to 32 bits and counts to 16, so inputs
 * must stay within those limits.
 */
#include "outside/orvex/tests/zip_builder.h"

#include <stdexcept>
#include <zlib.h>

namespace orvex::testing {

namespace {

// Bits above the low 16 are dropped: 0x12345 is written as the bytes 45 23.
void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}

// Low half first, so 0x04034b50 comes out as 50 4b 03 04, which begins with the letters PK.
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// A negative windowBits makes zlib write raw deflate data without its own header and trailer. Zip
// members and gzip bodies need that form, since they carry their own checksum and sizes.
std::string compress(const std::string& content, int windowBits) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // The whole input goes through a single deflate call, so the buffer must hold the complete
    // result from the start; it is cut to the real length afterwards.
    std::string out(deflateBound(&stream, content.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int code = deflate(&stream, Z_FINISH);
    // total_out has to be read while the stream is still valid, and the stream is released before
    // the result is tested, so the throw below does not leak it.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (code != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    return out;
}

} // namespace

std::string buildZip(const std::vector<ZipMember>& members) {
    std::string archive;
    std::string directory;
    for (const ZipMember& member : members) {
        const std::string data =
            member.deflate ? compress(member.content, -MAX_WBITS) : member.content;
        // Taken over the plain content even when the member is deflated, because a reader checks
        // it after unpacking.
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(member.content.data()),
                  static_cast<uInt>(member.content.size())));
        // Flipping one bit guarantees a value different from the right one.
        if (member.wrongCrc) {
            crc ^= 1;
        }
        // Changes the label alone: with method 12 and deflate true, the data is still deflated but
        // the headers say 12.
        const std::uint16_t method = member.method != 0 ? member.method : (member.deflate ? 8 : 0);
        const std::uint16_t flags = member.encrypted ? 1 : 0;
        // Must be taken before the local header is appended, as the central record points back to
        // that header's first byte.
        const auto offset = static_cast<std::uint32_t>(archive.size());

        put32(archive, 0x04034b50);
        put16(archive, 20);
        put16(archive, flags);
        put16(archive, method);
        put32(archive, 0); // time and date
        put32(archive, crc);
        put32(archive, static_cast<std::uint32_t>(data.size()));
        put32(archive, static_cast<std::uint32_t>(member.content.size()));
        put16(archive, static_cast<std::uint32_t>(member.name.size()));
        put16(archive, 0);
        archive += member.name + data;

        put32(directory, 0x02014b50);
        put16(directory, 20);
        put16(directory, 20);
        put16(directory, flags);
        put16(directory, method);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, static_cast<std::uint32_t>(data.size()));
        put32(directory, static_cast<std::uint32_t>(member.content.size()));
        put16(directory, static_cast<std::uint32_t>(member.name.size()));
        put16(directory, 0); // extra
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        put32(directory, 0); // external attributes
        put32(directory, offset);
        directory += member.name;
    }
    // Must be taken before the directory is joined on. With no members it is 0 and the archive is
    // just the end record.
    const auto directoryOffset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, static_cast<std::uint32_t>(members.size()));
    put16(archive, static_cast<std::uint32_t>(members.size()));
    put32(archive, static_cast<std::uint32_t>(directory.size()));
    put32(archive, directoryOffset);
    put16(archive, 0);
    return archive;
}

std::string overlappingZip(const ZipMember& member, int records) {
    const std::string single = buildZip({member});
    // 4 + 4 * 2 + 2 * 4 + 2 bytes; this holds because buildZip ends with an empty comment.
    constexpr std::size_t kEndRecord = 22;
    const auto u32At = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(single[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(single[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(single[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(single[at + 3])) << 24;
    };
    // For a stored member named "a" with content "x", the local part takes 30 + 1 + 1 = 32 bytes
    // and the directory record 46 + 1 = 47, so end is 79. Three records then give 32 + 141 + 22 =
    // 195 bytes.
    const std::size_t end = single.size() - kEndRecord;
    const std::size_t directoryOffset = u32At(end + 16);
    const std::string record = single.substr(directoryOffset, end - directoryOffset);
    std::string archive = single.substr(0, directoryOffset);
    for (int i = 0; i < records; ++i) {
        archive += record;
    }
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, static_cast<std::uint32_t>(records));
    put16(archive, static_cast<std::uint32_t>(records));
    put32(archive, static_cast<std::uint32_t>(record.size() * static_cast<std::size_t>(records)));
    put32(archive, static_cast<std::uint32_t>(directoryOffset));
    put16(archive, 0);
    return archive;
}

std::string gzip(const std::string& content, const std::string& storedName) {
    // The fourth byte announces a stored name; it must agree with the block below, or the reader
    // would take name bytes for compressed data.
    std::string out = {'\x1f', '\x8b', '\x08', storedName.empty() ? '\0' : '\x08', 0, 0, 0,
                       0,      0,      '\x03'};
    if (!storedName.empty()) {
        out += storedName;
        out.push_back('\0');
    }
    out += compress(content, -MAX_WBITS);
    put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                static_cast<uInt>(content.size()))));
    put32(out, static_cast<std::uint32_t>(content.size()));
    return out;
}

std::string nestedZips(const std::string& content, const std::string& name, int depth) {
    std::string current = content;
    std::string currentName = name;
    // Depth 0 returns the content unchanged. Depth 2 with "a.txt" gives a zip holding
    // "nested.zip", which holds "a.txt".
    for (int level = 0; level < depth; ++level) {
        current = buildZip({{currentName, current}});
        currentName = "nested.zip";
    }
    return current;
}

} // namespace orvex::testing
