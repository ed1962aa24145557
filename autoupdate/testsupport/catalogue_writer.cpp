/*
 * Lays out an update catalogue as one byte string and seals it with a MAC. A caller fills in the
 * writer's fields, adds records ready encoded or from files, then calls bytes(), which builds
 * body() and appends the MAC over it. The folder table and the records keep the order in which
 * they were added. The two file helpers also serve the manifest, package and trust file writers.
 */
#include "autoupdate/testsupport/catalogue_writer.h"

#include "autoupdate/cidsync/kbqmaa.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace tavrel::updatetest {
namespace {

constexpr std::size_t kIdentifierTextBytes = 38;

// The result has 39 bytes whatever the text: cut or NUL-padded to 38, then the terminator. A
// braced GUID such as kTestProductGuid fills the 38 exactly.
std::string identifierField(const std::string& text, std::uint8_t terminator) {
    std::string field = text.substr(0, kIdentifierTextBytes);
    field.resize(kIdentifierTextBytes, '\0');
    field.push_back(static_cast<char>(terminator));
    return field;
}

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

std::string u32le(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        // The low byte goes first on any host: 0x01020304 becomes 04 03 02 01.
        bytes[i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

std::string u16le(std::uint16_t value) {
    return std::string{static_cast<char>(value), static_cast<char>(value >> 8)};
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeWholeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the test lets a failed write of buffered bytes show; a file that did not
    // open also answers false.
    return static_cast<bool>(out.flush());
}

std::string CatalogueWriter::record(std::string_view path, std::uint32_t size, std::uint32_t mac) {
    // The length word does not count itself: a 3-byte path gives 8 + 3 + 1 = 12, and a record of
    // 16 bytes.
    const auto length = static_cast<std::uint32_t>(8 + path.size() + 1);
    std::string bytes = u32le(length) + u32le(size) + u32le(mac);
    bytes.append(path);
    bytes.push_back('\0');
    return bytes;
}

bool CatalogueWriter::addFile(const std::string& file, std::string_view path, const kbq_key& key) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    addRecord(path, static_cast<std::uint32_t>(content.size()), kbqmaa_of(key, asBytes(content)));
    return true;
}

std::string CatalogueWriter::body() const {
    std::string table;
    if (rawFolderTable) {
        table = *rawFolderTable;
    } else {
        for (const std::string& folder : folders) {
            table += folder;
            table.push_back('\0');
        }
    }
    std::string bytes = identifierField(formatIdentifier, identifierTerminator);
    bytes.push_back(static_cast<char>(versionByteOne));
    bytes.push_back(static_cast<char>(versionByteZero));
    bytes += identifierField(productGuid, guidTerminator);
    bytes += u16le(tag);
    bytes += u16le(static_cast<std::uint16_t>(table.size()));
    bytes += table;
    for (const std::string& record : records) {
        bytes += record;
    }
    // A zero stands where the next record's length would be; record() writes at least 9 there, so
    // the two cannot be confused.
    bytes += u32le(0);
    bytes += afterEnd;
    return bytes;
}

std::string CatalogueWriter::bytes(const kbq_key& key) const {
    std::string all = body();
    all += u32le(kbqmaa_of(key, asBytes(all)));
    return all;
}

} // namespace tavrel::updatetest
