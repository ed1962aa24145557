// Binary property lists ("bplist00"): a header, objects, a table of object offsets and a
// 32-byte trailer that locates the table. Every offset, length and reference is checked against
// the input before use; containers are followed with a depth limit and a check of the current
// path, so cycles and deep nesting end in an error, and shared references are bounded by the
// decode budget.
#include "platform/plist/ascii_range.h"
#include "platform/plist/big_endian.h"
#include "platform/plist/decode_budget.h"
#include "platform/plist/readers.h"
#include "platform/plist/utf8.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

namespace pl::detail {
namespace {

// Decodes a binary property list held in memory, either into one whole Value tree or into slots
// for chosen keys of its top dictionary. Both ways begin with readTrailer, which sets the widths,
// counts and bounds that every later read depends on. From there locate turns a reference into a
// position and a marker byte, readValue picks a reader by the marker, and containers pass through
// readElements, whose callbacks come back to readValue for the children. A failure stores its
// message in error_ and returns false up through the callers. The two functions at the end build a
// new reader for each call, so no budget, path or error carries over.
constexpr std::uint8_t kMagic[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
constexpr std::size_t kHeaderSize = sizeof(kMagic);
constexpr std::size_t kTrailerSize = 32;

// Holds the state of one decode. The fields taken from the trailer are meaningless until
// readTrailer has returned true.
class BinaryReader {
  public:
    BinaryReader(std::span<const std::uint8_t> bytes, DecodeBudget budget)
        : bytes_(bytes), budget_(budget) {}

    DecodeResult read() {
        DecodeResult result;
        result.format = Format::Binary;
        Value top;
        // The && matters: topObject_ is read as an argument only after readTrailer has set it. The
        // result gets its value only when the whole tree was read, so a failure never hands out a
        // partial one.
        if (readTrailer() && readValue(topObject_, top)) {
            result.value = std::move(top);
        } else {
            result.error = "binary property list: " + error_;
        }
        return result;
    }

    // The top dictionary's entries into their slots (readBinaryEntries).
    bool readEntries(std::span<const std::string_view> keys, std::span<Value> slots,
                     std::string* error) {
        // Slots filled before a failure keep their new values, so a caller should use them only
        // when this returns true.
        if (!readTrailer() || !readTopEntries(keys, slots)) {
            if (error != nullptr) {
                *error = "binary property list: " + error_;
            }
            return false;
        }
        return true;
    }

  private:
    // Returns false so that a check can record its message and leave in one statement.
    bool fail(const char* message) {
        error_ = message;
        return false;
    }

    // Whether `length` bytes from `position` lie inside the object area.
    bool fits(std::size_t position, std::uint64_t length) const {
        // Subtracts rather than adding position and length, as a length near 2^64 would wrap the
        // sum round to a small number and pass.
        return position <= objectsEnd_ && length <= objectsEnd_ - position;
    }

    bool readTrailer() {
        // The shortest input accepted is 41 bytes: the header, one object byte and the trailer.
        if (bytes_.size() < kHeaderSize + 1 + kTrailerSize) {
            return fail("truncated");
        }
        if (std::memcmp(bytes_.data(), kMagic, kHeaderSize) != 0) {
            return fail("unsupported version");
        }
        const std::size_t trailerStart = bytes_.size() - kTrailerSize;
        const std::uint8_t* trailer = bytes_.data() + trailerStart;
        // The six trailer bytes before this one are ignored.
        offsetWidth_ = trailer[6];
        referenceWidth_ = trailer[7];
        objectCount_ = loadBigEndian(trailer + 8, 8);
        topObject_ = loadBigEndian(trailer + 16, 8);
        const std::uint64_t offsetTable = loadBigEndian(trailer + 24, 8);
        if (offsetWidth_ < 1 || offsetWidth_ > 8 || referenceWidth_ < 1 || referenceWidth_ > 8) {
            return fail("bad offset or reference size in trailer");
        }
        if (objectCount_ == 0 || topObject_ >= objectCount_) {
            return fail("bad object count or top object in trailer");
        }
        // The table must leave at least one byte for objects after the header. Dividing the room
        // avoids overflow in count times width: with the trailer at 68, the table at 60 and
        // two-byte offsets, at most (68 - 60) / 2 = 4 objects are accepted.
        if (offsetTable <= kHeaderSize || offsetTable > trailerStart ||
            objectCount_ > (trailerStart - offsetTable) / offsetWidth_) {
            return fail("offset table out of range");
        }
        offsetTable_ = static_cast<std::size_t>(offsetTable);
        // Objects end where the table starts, so no object can run into the table or the trailer.
        objectsEnd_ = offsetTable_;
        return true;
    }

    // Counts one more object against the budget, finds the object `reference` names and reads
    // its marker byte.
    bool locate(std::uint64_t reference, std::size_t& position, std::uint8_t& marker) {
        // Charged per visit, not per distinct object: an object referenced from ten places costs
        // ten, which keeps shared references from multiplying the work without limit.
        if (!budget_.takeObjects(1)) {
            return fail("too many objects");
        }
        if (reference >= objectCount_) {
            return fail("object reference out of range");
        }
        // A reference below objectCount_ names an entry inside the table, as readTrailer checked
        // that all the entries fit; this also keeps the product from overflowing.
        const std::uint64_t offset =
            loadBigEndian(bytes_.data() + offsetTable_ + reference * offsetWidth_, offsetWidth_);
        if (offset < kHeaderSize || offset >= objectsEnd_) {
            return fail("object offset out of range");
        }
        position = static_cast<std::size_t>(offset);
        // Leaves position just past the marker, at most objectsEnd_, which the subtractions in
        // later bounds checks rely on.
        marker = bytes_[position++];
        return true;
    }

    // An object's element or byte count: the marker's low nibble, or an integer object after
    // the marker when the nibble is 0xF.
    bool readCount(std::uint8_t marker, std::size_t& position, std::uint64_t& count) {
        // On success position is at the first payload byte. For example, 0x5F 0x11 0x01 0x00 is a
        // string whose count follows: exponent 1 gives a width of 2, the count is 256, and
        // position moves on by 3. The count itself is not yet checked against the input; that is
        // up to the caller.
        count = marker & 0x0F;
        if (count != 0x0F) {
            return true;
        }
        if (!fits(position, 1)) {
            return fail("truncated object");
        }
        const std::uint8_t countMarker = bytes_[position];
        const unsigned exponent = countMarker & 0x0F;
        if ((countMarker & 0xF0) != 0x10 || exponent > 3) {
            return fail("bad object length");
        }
        const std::size_t width = std::size_t{1} << exponent;
        if (!fits(position + 1, width)) {
            return fail("truncated object");
        }
        count = loadBigEndian(bytes_.data() + position + 1, width);
        position += 1 + width;
        return true;
    }

    // Does no bounds check: readElements has made sure that the container's references fit.
    // Whether the reference names an object is checked later, by locate.
    std::uint64_t referenceAt(std::size_t position, std::uint64_t index) const {
        return loadBigEndian(bytes_.data() + position + index * referenceWidth_, referenceWidth_);
    }

    bool readValue(std::uint64_t reference, Value& out) {
        std::size_t position = 0;
        std::uint8_t marker = 0;
        if (!locate(reference, position, marker)) {
            return false;
        }
        switch (marker >> 4) {
        case 0x0:
            // Only false and true are taken from this group; other markers in it, such as 0x00 for
            // null, are refused.
            if (marker == 0x08 || marker == 0x09) {
                out = Value(marker == 0x09);
                return true;
            }
            return fail("unsupported object type");
        case 0x1:
            return readInteger(marker, position, out);
        case 0x2:
            return readReal(marker, position, out);
        case 0x3:
            return readDate(marker, position, out);
        case 0x4:
            return readData(marker, position, out);
        case 0x5:
        case 0x6: {
            std::string string;
            if (!readString(marker, position, string)) {
                return false;
            }
            out = Value(std::move(string));
            return true;
        }
        case 0xA:
            return readContainer(reference, marker, position, out);
        case 0xD:
            return readContainer(reference, marker, position, out);
        default:
            return fail("unsupported object type");
        }
    }

    bool readInteger(std::uint8_t marker, std::size_t position, Value& out) {
        const unsigned exponent = marker & 0x0F;
        if (exponent > 4) {
            return fail("bad integer size");
        }
        const std::size_t width = std::size_t{1} << exponent;
        if (!fits(position, width)) {
            return fail("truncated integer");
        }
        const std::uint8_t* bytes = bytes_.data() + position;
        // Shorter integers are unsigned, so 0x10 0xFF reads as 255, not -1.
        if (width < 8) {
            out = Value(loadBigEndian(bytes, width));
        } else if (width == 8) {
            // Eight-byte integers are signed; larger unsigned values take sixteen bytes.
            out = Value(static_cast<std::int64_t>(loadBigEndian(bytes, 8)));
        } else {
            const std::uint64_t high = loadBigEndian(bytes, 8);
            const std::uint64_t low = loadBigEndian(bytes + 8, 8);
            // A sixteen-byte integer is accepted if it fits 64 bits: a zero high half gives an
            // unsigned value, and a high half of all ones with the low half's top bit set is a
            // sign-extended negative. All ones in both halves gives -1. With that top bit clear,
            // the number would lie below the int64 minimum.
            if (high == 0) {
                out = Value(low);
            } else if (high == ~std::uint64_t{0} && (low >> 63) != 0) {
                out = Value(static_cast<std::int64_t>(low));
            } else {
                return fail("integer beyond 64 bits");
            }
        }
        return true;
    }

    bool readReal(std::uint8_t marker, std::size_t position, Value& out) {
        if (marker == 0x22 && fits(position, 4)) {
            const auto bits =
                static_cast<std::uint32_t>(loadBigEndian(bytes_.data() + position, 4));
            out = Value(static_cast<double>(std::bit_cast<float>(bits)));
            return true;
        }
        if (marker == 0x23 && fits(position, 8)) {
            out = Value(std::bit_cast<double>(loadBigEndian(bytes_.data() + position, 8)));
            return true;
        }
        // Reached by a wrong size and by a right size with too few bytes; the marker tells which
        // message applies.
        return fail(marker == 0x22 || marker == 0x23 ? "truncated real" : "bad real size");
    }

    bool readDate(std::uint8_t marker, std::size_t position, Value& out) {
        // Compares the whole marker, since an eight-byte double is the only date form accepted.
        if (marker != 0x33) {
            return fail("bad date size");
        }
        if (!fits(position, 8)) {
            return fail("truncated date");
        }
        out = Value(Date{std::bit_cast<double>(loadBigEndian(bytes_.data() + position, 8))});
        return true;
    }

    bool readData(std::uint8_t marker, std::size_t position, Value& out) {
        std::uint64_t length = 0;
        if (!readCount(marker, position, length)) {
            return false;
        }
        if (!fits(position, length)) {
            return fail("truncated data");
        }
        // Comes after the bounds check, so the cast cannot lose bits, and before the copy, so data
        // over the budget is never allocated.
        if (!budget_.takeBytes(static_cast<std::size_t>(length))) {
            return fail("too much data");
        }
        const std::uint8_t* begin = bytes_.data() + position;
        out = Value(Data(begin, begin + length));
        return true;
    }

    // ASCII (0x5n, n bytes) or UTF-16 big-endian (0x6n, n code units), into UTF-8.
    bool readString(std::uint8_t marker, std::size_t position, std::string& out) {
        std::uint64_t length = 0;
        if (!readCount(marker, position, length)) {
            return false;
        }
        // Forming the pointer before the length check is valid because position is at most
        // objectsEnd_; nothing is read through it yet.
        const std::uint8_t* bytes = bytes_.data() + position;
        if ((marker >> 4) == 0x5) {
            if (!fits(position, length)) {
                return fail("truncated string");
            }
            const std::string_view text(reinterpret_cast<const char*>(bytes),
                                        static_cast<std::size_t>(length));
            // Bytes in the ASCII range are already UTF-8, so the text can be copied unchanged once
            // this holds.
            if (!allBytesInAsciiRange(text, 0)) {
                return fail("ASCII string holds a non-ASCII byte");
            }
            if (!budget_.takeBytes(static_cast<std::size_t>(length))) {
                return fail("too much string data");
            }
            out.assign(text);
            return true;
        }
        // Divides the room instead of doubling the length, which could overflow.
        if (length > (objectsEnd_ - position) / 2) {
            return fail("truncated string");
        }
        // A lower bound: each code unit yields at least one byte, and a surrogate pair yields four
        // for its two units.
        out.reserve(static_cast<std::size_t>(length));
        for (std::uint64_t i = 0; i < length; ++i) {
            std::uint32_t unit = static_cast<std::uint32_t>(loadBigEndian(bytes + 2 * i, 2));
            // Joins a surrogate pair into one code point: 0xD83D 0xDE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600. The extra increment skips the low half. The test on i + 1
            // keeps a high half at the end from reading past the string.
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length) {
                const auto low = static_cast<std::uint32_t>(loadBigEndian(bytes + 2 * (i + 1), 2));
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            // A joined pair is at least 0x10000, so only a surrogate left without its partner is
            // caught here.
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                return fail("unpaired UTF-16 surrogate");
            }
            pl::appendUtf8(out, unit);
        }
        // The UTF-8 size is known only after conversion. It counts everything in out, and this
        // branch appends, so out must be empty on entry.
        if (!budget_.takeBytes(out.size())) {
            return fail("too much string data");
        }
        return true;
    }

    // Keys go through locate like values, so each use of a shared key is charged again. The out
    // string must come in empty, as readString may append to it.
    bool readKey(std::uint64_t reference, std::string& out) {
        std::size_t position = 0;
        std::uint8_t marker = 0;
        if (!locate(reference, position, marker)) {
            return false;
        }
        if ((marker >> 4) != 0x5 && (marker >> 4) != 0x6) {
            return fail("dictionary key is not a string");
        }
        return readString(marker, position, out);
    }

    // The top object as readContainer and readDictionary read it, each value put in the slot of
    // its key, or read into a scratch value and dropped.
    bool readTopEntries(std::span<const std::string_view> keys, std::span<Value> slots) {
        std::size_t position = 0;
        std::uint8_t marker = 0;
        if (!locate(topObject_, position, marker)) {
            return false;
        }
        if ((marker >> 4) != 0xD) {
            return fail("top object is not a dictionary");
        }
        // Unwanted values are still decoded in full, so a malformed one fails the read and each
        // one uses up budget.
        Value dropped;
        return readElements(topObject_, marker, position, [&](std::size_t at, std::uint64_t count) {
            return readEntries(at, count, [&](const std::string& key) -> Value& {
                // Needs at least as many slots as keys. If keys lists a name twice, only the first
                // one's slot is filled; slots of keys not in the input are left untouched.
                const auto known = std::find(keys.begin(), keys.end(), key);
                return known != keys.end() ? slots[known - keys.begin()] : dropped;
            });
        });
    }

    // Arrays (0xAn: n references) and dictionaries (0xDn: n key references, n value references).
    bool readContainer(std::uint64_t reference, std::uint8_t marker, std::size_t position,
                       Value& out) {
        return readElements(reference, marker, position, [&](std::size_t at, std::uint64_t count) {
            return (marker >> 4) == 0xD ? readDictionary(at, count, out)
                                        : readArray(at, count, out);
        });
    }

    // Checks a container's nesting, its count against the input and the budget, then reads its
    // elements with read(position, count) while it is on the path of containers being read.
    template <class Read>
    bool readElements(std::uint64_t reference, std::uint8_t marker, std::size_t position,
                      Read&& read) {
        // Also keeps the write to path_ below within the array.
        if (depth_ >= kMaxDepth) {
            return fail("nested too deeply");
        }
        // Looks only at the containers now open, so two siblings may refer to the same array,
        // while an array that contains itself is refused.
        if (std::find(path_.begin(), path_.begin() + depth_, reference) != path_.begin() + depth_) {
            return fail("cyclic object reference");
        }
        std::uint64_t count = 0;
        if (!readCount(marker, position, count)) {
            return false;
        }
        const std::uint64_t referencesPerElement = (marker >> 4) == 0xD ? 2 : 1;
        // A dictionary needs two references per element: with 100 bytes left and two-byte
        // references, 100 / 2 / 2 = 25 pairs fit, or 50 array elements.
        if (count > (objectsEnd_ - position) / referenceWidth_ / referencesPerElement) {
            return fail("truncated container");
        }
        // Must come before read, because readArray reserves room for the whole count at once. The
        // elements themselves are charged one by one in locate.
        if (!budget_.hasRoomFor(static_cast<std::size_t>(count))) {
            return fail("too many objects");
        }
        path_[depth_++] = reference;
        // The outcome is kept rather than returned directly, so that the container leaves the path
        // on failure too.
        const bool ok = read(position, count);
        --depth_;
        return ok;
    }

    bool readArray(std::size_t position, std::uint64_t count, Value& out) {
        Array array;
        array.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) {
            // Each element is decoded in place in the local array; out is assigned only once all
            // have succeeded.
            if (!readValue(referenceAt(position, i), array.emplace_back())) {
                return false;
            }
        }
        out = Value(std::move(array));
        return true;
    }

    bool readDictionary(std::size_t position, std::uint64_t count, Value& out) {
        Dictionary dictionary;
        // Writers usually sort keys: with the end as its hint, the map compares a key with the
        // last one only. A repeated key keeps its slot, whose value the read replaces.
        const bool ok = readEntries(position, count, [&](std::string& key) -> Value& {
            // The key may be moved from here, which readEntries allows for by clearing it before
            // its next use.
            return dictionary.emplace_hint(dictionary.end(), std::move(key), Value{})->second;
        });
        if (ok) {
            out = Value(std::move(dictionary));
        }
        return ok;
    }

    // Reads a dictionary's keys in order, each value into slotOf(key).
    template <class SlotOf>
    bool readEntries(std::size_t position, std::uint64_t count, SlotOf&& slotOf) {
        std::string key;
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!readKey(referenceAt(position, i), key)) {
                return false;
            }
            // The slot must stay valid while its value is read, which can recurse into other
            // containers.
            Value& slot = slotOf(key);
            // Required, not just tidy: slotOf may have left the key moved from or intact, and a
            // UTF-16 key is appended to whatever the string holds.
            key.clear();
            // Values follow all the keys: with three pairs, the key at index 1 has its value at
            // index 3 + 1 = 4.
            if (!readValue(referenceAt(position, count + i), slot)) {
                return false;
            }
        }
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    unsigned offsetWidth_ = 0;
    unsigned referenceWidth_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t topObject_ = 0;
    std::size_t offsetTable_ = 0;
    // One past the last byte an object may use; equal to offsetTable_ once the trailer is read.
    std::size_t objectsEnd_ = 0;
    // Containers being read, outermost first: held here, as a message is read too often to
    // allocate a list for it.
    std::array<std::uint64_t, kMaxDepth> path_;
    // Number of entries of path_ in use; those from here on are uninitialised and must not be
    // read.
    std::size_t depth_ = 0;
    DecodeBudget budget_;
    // The bare message of the failure; read and the public readEntries add the prefix.
    std::string error_;
};

} // namespace

DecodeResult readBinary(std::span<const std::uint8_t> bytes, DecodeBudget budget) {
    return BinaryReader(bytes, budget).read();
}

bool readBinaryEntries(std::span<const std::uint8_t> bytes, DecodeBudget budget,
                       std::span<const std::string_view> keys, std::span<Value> slots,
                       std::string* error) {
    return BinaryReader(bytes, budget).readEntries(keys, slots, error);
}

} // namespace pl::detail
