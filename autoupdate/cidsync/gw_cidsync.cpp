/*
 * Turns update catalogues and the restart index into EntrySets, compares such sets, and appends
 * finished entries to the index. Catalogue bytes go through one ByteCursor in fixed order: header,
 * folder table, then records, so each reader must leave the cursor exactly where the next begins.
 * Index lines are read back by gw_cidsync_restart_bytes in the format gw_cidsync_write produces.
 * Both sources fill FileEntry values ordered by gw_cidsync_comparision, on which sorting and
 * lookup in EntrySet depend. Readers add entries as they go, so a failed or cut-short read leaves
 * the earlier ones in the set.
 */
#include "autoupdate/cidsync/gw_cidsync.h"

#include "autoupdate/cidsync/kbqmaa.h"
#include "platform/log/client.h"
#include "platform/posix/bounded_read.h"
#include "platform/posix/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {
namespace {

// Longest file-system path the daemon hands to these functions, as on the system it came from.
constexpr std::size_t kMaxPathBytes = 1023;
// Upper bound passed for reading the index, 1 GiB.
constexpr std::size_t kMaxRestartIndexBytes = std::size_t{1} << 30;
// A restart index line this long, its line feed included, cannot have been written by us.
constexpr std::size_t kMaxRestartLineBytes = 1048;
// Fits the 38 characters of a braced GUID plus one terminator byte.
constexpr std::size_t kIdentifierFieldBytes = 39;
constexpr std::string_view kIllegalPathMessage = "gw_cidsync_catalog: illegal path in catalog";

// Folds only A to Z, so the sort order does not depend on the process locale.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares bytes as unsigned, so bytes from 0x80 up sort after ASCII on platforms with signed char
// too. When one text is a prefix of the other, the shorter sorts first: "Data" comes before
// "data/a".
int compareIgnoringCase(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(lowerAscii(a[i]));
        const auto y = static_cast<unsigned char>(lowerAscii(b[i]));
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [](char x, char y) { return lowerAscii(x) == lowerAscii(y); }) != text.end();
}

// The text of a fixed field whose last byte counts as its terminator: up to the first NUL.
std::string_view terminatedText(std::span<const std::uint8_t> field) {
    const auto* begin = reinterpret_cast<const char*>(field.data());
    // An empty field is handled apart because size() - 1 would wrap to a huge length.
    const std::size_t usable = field.empty() ? 0 : field.size() - 1;
    // The view borrows the field's bytes and must not outlive them. Three bytes "abc" without a
    // NUL give "ab".
    return std::string_view(begin, strnlen(begin, usable));
}

std::string withForwardSlashes(std::string_view text) {
    std::string converted(text);
    std::replace(converted.begin(), converted.end(), '\\', '/');
    return converted;
}

// Trims slashes at both ends after converting backslashes, so "\sub\a.txt" becomes "sub/a.txt". A
// path made only of slashes becomes empty.
std::string entryPath(std::string_view recordPath) {
    std::string path = withForwardSlashes(recordPath);
    const std::size_t first = path.find_first_not_of('/');
    if (first == std::string::npos) {
        return "";
    }
    const std::size_t last = path.find_last_not_of('/');
    return path.substr(first, last - first + 1);
}

// Reads fixed little-endian fields; every take checks the length left first.
class ByteCursor {
  public:
    explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool take(std::size_t count, std::span<const std::uint8_t>& field) {
        // Subtracting cannot wrap because offset_ never exceeds the size, whereas offset_ + count
        // could. A refused take moves nothing and leaves field untouched.
        if (count > bytes_.size() - offset_) {
            return false;
        }
        field = bytes_.subspan(offset_, count);
        offset_ += count;
        return true;
    }
    bool u16(std::uint16_t& value) {
        std::span<const std::uint8_t> field;
        if (!take(2, field)) {
            return false;
        }
        value = static_cast<std::uint16_t>(field[0] | field[1] << 8);
        return true;
    }
    bool u32(std::uint32_t& value) {
        std::span<const std::uint8_t> field;
        if (!take(4, field)) {
            return false;
        }
        // Each byte is widened to unsigned before shifting, so a top byte of 0x80 or more does not
        // shift into the sign bit of an int. Bytes 78 56 34 12 give 0x12345678.
        value = static_cast<std::uint32_t>(field[0]) | static_cast<std::uint32_t>(field[1]) << 8 |
                static_cast<std::uint32_t>(field[2]) << 16 |
                static_cast<std::uint32_t>(field[3]) << 24;
        return true;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

int fail(std::uint32_t& checkError, std::uint32_t word) {
    checkError = word;
    return 1;
}

bool refuse(std::uint32_t& checkError, std::uint32_t word) {
    checkError = word;
    return false;
}

// Consumes 82 bytes on success: 39 + 2 + 39 + 2. An unknown GUID gets its own error word, so
// callers can tell a catalogue for another product from a damaged one.
bool readHeader(ByteCursor& cursor, const std::vector<std::string>& productGuids,
                std::uint32_t& checkError) {
    std::span<const std::uint8_t> field;
    if (!cursor.take(kIdentifierFieldBytes, field)) {
        return refuse(checkError, kGWCheckErrorCatalogueCorrupt);
    }
    if (compareIgnoringCase(terminatedText(field), kCatalogueFormatIdentifier) != 0) {
        return refuse(checkError, kGWCheckErrorCatalogueCorrupt);
    }
    if (!cursor.take(2, field) || field[0] != 1 || field[1] != 0) {
        return refuse(checkError, kGWCheckErrorCatalogueCorrupt);
    }
    if (!cursor.take(kIdentifierFieldBytes, field)) {
        return refuse(checkError, kGWCheckErrorCatalogueCorrupt);
    }
    const std::string_view guid = terminatedText(field);
    // With an empty productGuids, none_of is true and the catalogue is refused.
    if (std::none_of(productGuids.begin(), productGuids.end(), [&](const std::string& known) {
            return compareIgnoringCase(known, guid) == 0;
        })) {
        return refuse(checkError, kGWCheckErrorWrongProduct);
    }
    std::uint16_t tag = 0;
    if (!cursor.u16(tag) || tag != kCatalogueTag) {
        return refuse(checkError, kGWCheckErrorCatalogueCorrupt);
    }
    return true;
}

// Returns true when the path is refused, the reverse of the readers around it. The test is for two
// adjacent dots anywhere, so "a..b" is refused as well as "../a".
bool refuseIllegalPath(std::string_view path, std::uint32_t& checkError) {
    if (path.find("..") == std::string_view::npos) {
        return false;
    }
    log::log(nullptr, log::Level::Error, kIllegalPathMessage);
    checkError = kGWCheckErrorCatalogueCorrupt;
    return true;
}

bool readFolderTable(ByteCursor& cursor, std::vector<std::string>* folders,
                     std::uint32_t& checkError) {
    std::uint16_t length = 0;
    std::span<const std::uint8_t> table;
    // The table is taken even when folders is null, since the records start right behind it.
    if (!cursor.u16(length) || !cursor.take(length, table)) {
        return refuse(checkError, kGWCheckErrorCatalogueCorrupt);
    }
    if (folders == nullptr || table.empty()) {
        return true;
    }
    const auto* text = reinterpret_cast<const char*>(table.data());
    const std::size_t usable = table.size() - 1; // the last byte terminates whatever it holds
    std::size_t offset = 0;
    // Walks NUL-separated names. For "a", NUL, "b", NUL, size is 4 and usable 3: offset 0 yields
    // "a", offset 2 yields "b", and offset 4 ends the loop. A table ending in two NULs yields a
    // last, empty name.
    while (offset < table.size()) {
        const std::size_t length = strnlen(text + offset, usable > offset ? usable - offset : 0);
        const std::string_view folder(text + offset, length);
        if (refuseIllegalPath(folder, checkError)) {
            return false;
        }
        folders->push_back(withForwardSlashes(folder));
        offset += length + 1;
    }
    return true;
}

// Reads records until a zero length; running out of bytes before that marker counts as corruption.
// Bytes after the marker are not looked at, which leaves room for a trailer.
bool readRecords(ByteCursor& cursor, EntrySet& set, std::uint32_t& checkError) {
    for (;;) {
        std::uint32_t length = 0;
        if (!cursor.u32(length)) {
            return refuse(checkError, kGWCheckErrorCatalogueCorrupt);
        }
        if (length == 0) {
            return true;
        }
        // A record without a path byte has no terminator to read; lengths below 8 wrap.
        if (length <= 8 || length - 8 > kCatalogueMaxPathBytes) {
            return refuse(checkError, kGWCheckErrorCatalogueCorrupt);
        }
        // The length counts size, mac and path field together: "a.txt" with its NUL takes 6 bytes,
        // so its record says 14.
        std::uint32_t size = 0;
        std::uint32_t mac = 0;
        std::span<const std::uint8_t> pathField;
        if (!cursor.u32(size) || !cursor.u32(mac) || !cursor.take(length - 8, pathField)) {
            return refuse(checkError, kGWCheckErrorCatalogueCorrupt);
        }
        const std::string_view path = terminatedText(pathField);
        if (refuseIllegalPath(path, checkError)) {
            return false;
        }
        // The whole record has already been taken, so continuing lands on the next length.
        if (containsIgnoringCase(path, "DS_Store")) {
            continue;
        }
        // The casts keep the 32 bits as they are; values from 0x80000000 up are held as negative
        // numbers and turned back when written to the index.
        set.add(FileEntry{entryPath(path), static_cast<std::int32_t>(size),
                          static_cast<std::int32_t>(mac)});
    }
}

BoundedRead readCheckedPath(const std::string& path, std::size_t bound) {
    if (path.size() > kMaxPathBytes) {
        return BoundedRead{};
    }
    return readRegularFile(path, bound, LinkPolicy::Follow);
}

// Accepts only decimal digits filling the whole text: a sign, a space, trailing characters or a
// value above 4294967295 gives none.
std::optional<std::uint32_t> parseUnsigned(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "path,mac,size" as written by gw_cidsync_write; none for anything else.
std::optional<FileEntry> parseRestartLine(std::string_view line) {
    const std::size_t pathEnd = line.find(',');
    if (pathEnd == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view numbers = line.substr(pathEnd + 1);
    const std::size_t split = numbers.find(',');
    if (split == std::string_view::npos) {
        return std::nullopt;
    }
    const auto mac = parseUnsigned(numbers.substr(0, split));
    const auto size = parseUnsigned(numbers.substr(split + 1));
    if (!mac || !size) {
        return std::nullopt;
    }
    // The line holds mac before size, but FileEntry takes size first: "a.txt,7,42" gives size 42
    // and checksum 7.
    return FileEntry{std::string(line.substr(0, pathEnd)), static_cast<std::int32_t>(*size),
                     static_cast<std::int32_t>(*mac)};
}

} // namespace

// Orders by path without case, then size, then checksum, the numbers as signed values. Zero is
// what EntrySet::contains takes as a match, so "A.txt" and "a.txt" with equal numbers are the same
// entry.
int gw_cidsync_comparision(const FileEntry& a, const FileEntry& b) {
    if (const int byPath = compareIgnoringCase(a.path, b.path); byPath != 0) {
        return byPath;
    }
    if (a.size != b.size) {
        return a.size < b.size ? -1 : 1;
    }
    if (a.checksum != b.checksum) {
        return a.checksum < b.checksum ? -1 : 1;
    }
    return 0;
}

// Appends without sorting and keeps duplicates. Only an entry that sorts before the current last
// one clears sorted_, so input already in order is never sorted again.
void EntrySet::add(FileEntry entry) {
    if (sorted_ && !entries_.empty() && gw_cidsync_comparision(entries_.back(), entry) > 0) {
        sorted_ = false;
    }
    entries_.push_back(std::move(entry));
}

// Sorts lazily and changes entries_ although const, so threads sharing an unsorted set need a lock
// even for reading.
void EntrySet::restoreOrder() const {
    if (sorted_) {
        return;
    }
    // Stable, so entries that compare equal, such as paths differing only in case, stay in the
    // order they were added.
    std::stable_sort(entries_.begin(), entries_.end(), [](const FileEntry& a, const FileEntry& b) {
        return gw_cidsync_comparision(a, b) < 0;
    });
    sorted_ = true;
}

// The binary search needs sorted entries, hence the restoreOrder call first.
bool EntrySet::contains(const FileEntry& entry) const {
    restoreOrder();
    const auto found = std::lower_bound(
        entries_.begin(), entries_.end(), entry,
        [](const FileEntry& a, const FileEntry& b) { return gw_cidsync_comparision(a, b) < 0; });
    return found != entries_.end() && gw_cidsync_comparision(*found, entry) == 0;
}

// The reference is to the live vector; a later add can reallocate it or put it out of order.
const std::vector<FileEntry>& EntrySet::entries() const {
    restoreOrder();
    return entries_;
}

// With trailerFlag 0, computes the MAC of the whole file and reports it without comparing.
// Otherwise the last four bytes hold the expected MAC of everything before them. size counts the
// trailer too.
int gw_cidsync_verify(const std::string& path, std::uint8_t trailerFlag, const kbq_key& key,
                      std::uint32_t& mac, std::uint64_t& size, std::uint32_t& checkError) {
    const BoundedRead file = readCheckedPath(path, kCatalogueMaxBytes);
    if (!file) {
        return fail(checkError, kGWCheckErrorLocalFile);
    }
    const std::span<const std::uint8_t> bytes(file.bytes);
    size = bytes.size();
    if (trailerFlag == 0) {
        mac = kbqmaa_of(key, bytes);
        return 0;
    }
    if (bytes.size() < 4) {
        return fail(checkError, kGWCheckErrorCatalogueCorrupt);
    }
    // A 100-byte file has 96 covered bytes and its trailer at offsets 96 to 99.
    const std::size_t covered = bytes.size() - 4;
    ByteCursor trailer(bytes.subspan(covered));
    std::uint32_t stored = 0;
    trailer.u32(stored);
    // Set before the comparison, so on a mismatch the caller receives the stored value, not the
    // computed one.
    mac = stored;
    if (kbqmaa_of(key, bytes.first(covered)) != stored) {
        return fail(checkError, kGWCheckErrorCatalogueCorrupt);
    }
    return 0;
}

int gw_cidsync_catalog_bytes(std::span<const std::uint8_t> bytes,
                             const std::vector<std::string>& productGuids, EntrySet& set,
                             std::vector<std::string>* folders, std::uint32_t& checkError) {
    ByteCursor cursor(bytes);
    // Short-circuiting keeps the order and stops at the first failure, whose error word is already
    // in checkError.
    if (!readHeader(cursor, productGuids, checkError) ||
        !readFolderTable(cursor, folders, checkError) || !readRecords(cursor, set, checkError)) {
        return 1;
    }
    return 0;
}

int gw_cidsync_catalog(const std::string& path, const std::vector<std::string>& productGuids,
                       EntrySet& set, std::vector<std::string>* folders,
                       std::uint32_t& checkError) {
    const BoundedRead file = readCheckedPath(path, kCatalogueMaxBytes);
    if (!file) {
        return fail(checkError, kGWCheckErrorLocalFile);
    }
    return gw_cidsync_catalog_bytes(file.bytes, productGuids, set, folders, checkError);
}

// Returns 1 when every entry of a is in b and the counts agree, otherwise 0; this is not an error
// code. Results are appended to inBoth and notInB, and neither may be a itself, whose vector is
// being walked. For a = {x} and b = {x, y}, x is found but the counts differ, so the result is 0.
int gw_cidsync_compare(const EntrySet& a, const EntrySet& b, EntrySet& inBoth, EntrySet& notInB) {
    bool allFound = true;
    for (const FileEntry& entry : a.entries()) {
        if (b.contains(entry)) {
            inBoth.add(entry);
        } else {
            notInB.add(entry);
            allFound = false;
        }
    }
    return allFound && a.size() == b.size() ? 1 : 0;
}

// Stops silently at the first line it cannot accept and keeps the entries before it.
void gw_cidsync_restart_bytes(std::string_view text, EntrySet& set) {
    std::size_t lineStart = 0;
    for (;;) {
        const std::size_t end = text.find('\n', lineStart);
        if (end == std::string_view::npos) {
            return; // a last line without its line feed was never finished
        }
        // The longest line gw_cidsync_write produces is 1023 path bytes, two commas, two ten-digit
        // numbers and a line feed, 1046 in all, so it passes.
        if (end - lineStart + 1 >= kMaxRestartLineBytes) {
            return;
        }
        const auto entry = parseRestartLine(text.substr(lineStart, end - lineStart));
        if (!entry) {
            return;
        }
        set.add(*entry);
        lineStart = end + 1;
    }
}

// Returns 1 only when the file could not be read; an index cut short by a bad line still returns
// 0.
int gw_cidsync_restart(const std::string& path, EntrySet& set) {
    const BoundedRead file = readCheckedPath(path, kMaxRestartIndexBytes);
    if (!file) {
        return 1;
    }
    gw_cidsync_restart_bytes(
        std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()), set);
    return 0;
}

int gw_cidsync_write(const std::string& path, const FileEntry& entry) {
    if (path.size() > kMaxPathBytes || entry.path.size() > kMaxPathBytes) {
        return 1;
    }
    // Printed as unsigned because parseUnsigned refuses a minus sign: a stored -1 is written as
    // 4294967295.
    const std::string line = entry.path + "," +
                             std::to_string(static_cast<std::uint32_t>(entry.checksum)) + "," +
                             std::to_string(static_cast<std::uint32_t>(entry.size)) + "\n";
    // Created 0644 whatever the umask: the index is read back by the daemon only, but the file
    // should look the same as the fetched files around it.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (file.get() >= 0) {
        // The mode given to open is reduced by the umask, so it is set again here, only on a file
        // this call created.
        if (::fchmod(file.get(), 0644) != 0) {
            return 1;
        }
    } else if (errno == EEXIST) {
        // O_EXCL made the first open fail on an existing index; this one appends and leaves its
        // mode alone.
        file.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    }
    if (file.get() < 0) {
        return 1;
    }
    // A single write with O_APPEND puts the line at the current end of the file. A short write
    // counts as failure.
    const ssize_t written = ::write(file.get(), line.data(), line.size());
    return written == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

} // namespace tavrel
