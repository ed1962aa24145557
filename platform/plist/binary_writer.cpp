// Binary property lists ("bplist00"), written in two passes over the value: the first checks
// everything the format refuses and counts the objects, which fixes the width of object
// references; the second writes each object after its children, so that a container's
// references are known when it is written. Dictionary keys are shared: an array of records
// repeats the same few keys, and writing each once keeps such files about a third smaller.
// Other objects are written once per use.
#include "platform/plist/ascii_range.h"
#include "platform/plist/big_endian.h"
#include "platform/plist/encode_checks.h"
#include "platform/plist/writers.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pl::detail {
namespace {

constexpr std::uint8_t kBinaryMagic[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};

// Object markers: the high nibble is the type, the low one a size or count.
constexpr std::uint8_t kFalse = 0x08;
constexpr std::uint8_t kTrue = 0x09;
constexpr std::uint8_t kInteger = 0x10;
constexpr std::uint8_t kReal64 = 0x23;
constexpr std::uint8_t kDate = 0x33;
constexpr std::uint8_t kData = 0x40;
constexpr std::uint8_t kAsciiString = 0x50;
constexpr std::uint8_t kUtf16String = 0x60;
constexpr std::uint8_t kArray = 0xA0;
constexpr std::uint8_t kDictionary = 0xD0;
// In the low nibble: the count follows as an integer object.
constexpr std::uint8_t kCountFollows = 0x0F;

constexpr std::uint64_t kNotWritten = ~std::uint64_t{0};

// Dictionary keys, each with its object reference once written. A message has a dozen keys or
// so, which a look along a short list finds sooner than a hash; a list that grows past that gets
// a hash index. The Writer meets the keys in the order the Checker did, so each use is looked up
// once, by the Checker, and the Writer takes the uses back in that order.
class SharedKeys {
  public:
    explicit SharedKeys(std::pmr::memory_resource* memory)
        : entries_(memory), index_(memory), uses_(memory) {
        // Room for a message's keys from the start: each growth would copy the list.
        entries_.reserve(kListLimit);
        uses_.reserve(2 * kListLimit);
    }

    // Records a use of the key, adding the key when it is new; true then.
    bool use(std::string_view key) {
        const std::uint64_t head = headOf(key);
        std::size_t entry = find(key, head);
        const bool isNew = entry == kAbsent;
        if (isNew) {
            entry = add(key, head);
        }
        uses_.push_back(entry);
        return isNew;
    }

    // The reference slot of the key of the next use, in the order use() recorded them.
    std::uint64_t& referenceOfNextUse() { return entries_[uses_[nextUse_++]].reference; }

    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::string_view key;
        // The key's first eight bytes (fewer for a shorter key, the rest zero): most keys differ
        // there, and keys of eight bytes or fewer are equal when these and the sizes are.
        std::uint64_t head;
        std::uint64_t reference;
    };
    static constexpr std::size_t kListLimit = 32;
    static constexpr std::size_t kAbsent = ~std::size_t{0};

    std::size_t add(std::string_view key, std::uint64_t head) {
        entries_.push_back(Entry{key, head, kNotWritten});
        if (!index_.empty()) {
            index_.emplace(key, entries_.size() - 1);
        } else if (entries_.size() > kListLimit) {
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                index_.emplace(entries_[i].key, i);
            }
        }
        return entries_.size() - 1;
    }

    std::size_t find(std::string_view key, std::uint64_t head) const {
        if (!index_.empty()) {
            const auto found = index_.find(key);
            return found != index_.end() ? found->second : kAbsent;
        }
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& entry = entries_[i];
            if (entry.head == head && entry.key.size() == key.size() &&
                (key.size() <= sizeof head ||
                 std::memcmp(entry.key.data() + sizeof head, key.data() + sizeof head,
                             key.size() - sizeof head) == 0)) {
                return i;
            }
        }
        return kAbsent;
    }

    // Built in a register for short keys: a copy of fewer than eight bytes into the word, read
    // back whole at once, stalled the processor longer than the whole comparison took.
    static std::uint64_t headOf(std::string_view key) {
        std::uint64_t head = 0;
        if (key.size() >= sizeof head) {
            std::memcpy(&head, key.data(), sizeof head);
            return head;
        }
        for (std::size_t i = 0; i < key.size(); ++i) {
            head |= std::uint64_t{static_cast<std::uint8_t>(key[i])} << (8 * i);
        }
        return head;
    }

    std::pmr::vector<Entry> entries_;
    std::pmr::unordered_map<std::string_view, std::size_t> index_;
    std::pmr::vector<std::size_t> uses_; // entry of each key use, in the order of use
    std::size_t nextUse_ = 0;
};

// Width in bytes (1, 2, 4 or 8) of the smallest field that holds `value`.
unsigned widthFor(std::uint64_t value) {
    if (value <= 0xFF) {
        return 1;
    }
    if (value <= 0xFFFF) {
        return 2;
    }
    if (value <= 0xFFFFFFFF) {
        return 4;
    }
    return 8;
}

// Code points of text that EncodeChecks::text has accepted as strict UTF-8.
template <class Visit> void forEachCodePoint(std::string_view text, Visit&& visit) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = bytes[i];
        std::uint32_t codePoint = lead;
        std::size_t length = 1;
        if (lead >= 0xF0) {
            codePoint = lead & 0x07;
            length = 4;
        } else if (lead >= 0xE0) {
            codePoint = lead & 0x0F;
            length = 3;
        } else if (lead >= 0xC0) {
            codePoint = lead & 0x1F;
            length = 2;
        }
        for (std::size_t k = 1; k < length; ++k) {
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        }
        visit(codePoint);
        i += length;
    }
}

// First pass: refuses what the format cannot hold and counts objects (every value and every
// distinct dictionary key is one).
class Checker {
  public:
    explicit Checker(SharedKeys& keys) : checks_(Format::Binary), keys_(keys) {}

    bool check(const Value& value, std::size_t depth) {
        ++objects_;
        switch (value.type()) {
        case Type::Null:
            return checks_.refuseNull();
        case Type::String:
            payloadBytes_ += value.ifString()->size();
            return checks_.text(*value.ifString());
        case Type::Date:
            return checks_.date(*value.ifDate());
        case Type::Array:
            return array(*value.ifArray(), depth);
        case Type::Dictionary:
            return dictionary(*value.ifDictionary(), depth);
        case Type::Data:
            payloadBytes_ += value.ifData()->size();
            return true;
        case Type::Boolean:
        case Type::Integer:
        case Type::Real:
            return true;
        }
        return checks_.fail("unknown value type");
    }

    std::uint64_t objects() const { return objects_ + keys_.size(); }
    // About the size of the file, so that writing it seldom reallocates.
    std::uint64_t sizeEstimate() const { return payloadBytes_ + objects() * 10 + 64; }
    std::string error() const { return checks_.error(); }

  private:
    bool array(const Array& items, std::size_t depth) {
        if (!checks_.enter(depth)) {
            return false;
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!check(items[i], depth + 1)) {
                checks_.addPathPart(std::to_string(i));
                return false;
            }
        }
        return true;
    }

    bool dictionary(const Dictionary& entries, std::size_t depth) {
        if (!checks_.enter(depth)) {
            return false;
        }
        for (const auto& [key, value] : entries) {
            const bool firstUse = keys_.use(key);
            if ((firstUse && !checks_.text(key)) || !check(value, depth + 1)) {
                checks_.addPathPart(key);
                return false;
            }
        }
        return true;
    }

    EncodeChecks checks_;
    SharedKeys& keys_;
    std::uint64_t objects_ = 0;
    std::uint64_t payloadBytes_ = 0;
};

// Second pass, on a value the Checker accepted.
// Widths follow the strictest readers, which want the object count itself to fit a reference
// and the offset table's own position to fit an offset.
class Writer {
  public:
    // The list is written after `leadingRoom` zero bytes; its offsets count from its own start.
    // Writes into `out`, replacing what it held but keeping its room.
    Writer(std::uint64_t objectCount, std::uint64_t sizeEstimate, SharedKeys& keys,
           std::size_t leadingRoom, std::pmr::memory_resource* scratch,
           std::vector<std::uint8_t>& out)
        : referenceWidth_(widthFor(objectCount)), keys_(keys), start_(leadingRoom), out_(out),
          offsets_(scratch), pending_(scratch) {
        offsets_.reserve(static_cast<std::size_t>(objectCount));
        pending_.reserve(kPendingRoom);
        out_.clear();
        out_.reserve(leadingRoom + static_cast<std::size_t>(sizeEstimate));
        out_.resize(leadingRoom);
    }

    void finish(const Value& top) {
        appendBytes(kBinaryMagic, sizeof(kBinaryMagic));
        const std::uint64_t topObject = write(top);
        const std::uint64_t offsetTable = out_.size() - start_;
        const unsigned offsetWidth = widthFor(offsetTable);
        appendBigEndianEach(offsets_.begin(), offsets_.end(), offsetWidth);
        // Trailer: five unused bytes, a sort version of zero, then the table's shape.
        out_.insert(out_.end(), 6, 0);
        out_.push_back(static_cast<std::uint8_t>(offsetWidth));
        out_.push_back(static_cast<std::uint8_t>(referenceWidth_));
        appendBigEndian(offsets_.size(), 8);
        appendBigEndian(topObject, 8);
        appendBigEndian(offsetTable, 8);
    }

  private:
    // Room for `count` more bytes, written through the pointer: one check of the size for a
    // whole field or table rather than one per byte.
    std::uint8_t* extend(std::size_t count) {
        const std::size_t at = out_.size();
        out_.resize(at + count);
        return out_.data() + at;
    }

    void appendBytes(const void* bytes, std::size_t count) {
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        out_.insert(out_.end(), first, first + count);
    }

    void appendBigEndian(std::uint64_t value, unsigned width) {
        storeBigEndian(extend(width), value, width);
    }

    // Tables of references or offsets: the width chosen once for the whole table.
    template <class Iterator>
    void appendBigEndianEach(Iterator first, Iterator last, unsigned width) {
        std::uint8_t* at = extend(static_cast<std::size_t>(last - first) * width);
        switch (width) {
        case 1:
            return storeEach<std::uint8_t>(first, last, at);
        case 2:
            return storeEach<std::uint16_t>(first, last, at);
        case 4:
            return storeEach<std::uint32_t>(first, last, at);
        default:
            return storeEach<std::uint64_t>(first, last, at);
        }
    }

    template <class Word, class Iterator>
    static void storeEach(Iterator first, Iterator last, std::uint8_t* at) {
        for (; first != last; ++first, at += sizeof(Word)) {
            storeBigEndianWord(at, static_cast<Word>(*first));
        }
    }

    // Starts a new object and answers its reference.
    std::uint64_t begin() {
        offsets_.push_back(out_.size() - start_);
        return offsets_.size() - 1;
    }

    // The integer body after a 0x1n marker: n is log2 of the width.
    void appendInteger(std::uint64_t value, unsigned width) {
        out_.push_back(static_cast<std::uint8_t>(kInteger | std::countr_zero(width)));
        appendBigEndian(value, width);
    }

    void appendMarker(std::uint8_t type, std::uint64_t count) {
        if (count < kCountFollows) {
            out_.push_back(static_cast<std::uint8_t>(type | count));
            return;
        }
        out_.push_back(static_cast<std::uint8_t>(type | kCountFollows));
        appendInteger(count, widthFor(count));
    }

    std::uint64_t write(const Value& value) {
        switch (value.type()) {
        case Type::Boolean: {
            const std::uint64_t reference = begin();
            out_.push_back(*value.ifBool() ? kTrue : kFalse);
            return reference;
        }
        case Type::Integer:
            return integer(value);
        case Type::Real: {
            const std::uint64_t reference = begin();
            out_.push_back(kReal64);
            appendBigEndian(std::bit_cast<std::uint64_t>(*value.ifReal()), 8);
            return reference;
        }
        case Type::String:
            return string(*value.ifString());
        case Type::Data: {
            const Data& data = *value.ifData();
            const std::uint64_t reference = begin();
            appendMarker(kData, data.size());
            appendBytes(data.data(), data.size());
            return reference;
        }
        case Type::Date:
            return date(*value.ifDate());
        case Type::Array:
            return array(*value.ifArray());
        case Type::Dictionary:
            return dictionary(*value.ifDictionary());
        case Type::Null:
            break;
        }
        // The Checker refused these already.
        return begin();
    }

    // Non-negative values take the smallest width; negative ones eight bytes, and unsigned
    // ones above INT64_MAX sixteen, the high half zero, as readers take eight bytes as signed.
    std::uint64_t integer(const Value& value) {
        const std::uint64_t reference = begin();
        if (const auto signedValue = value.ifInteger()) {
            const auto bits = static_cast<std::uint64_t>(*signedValue);
            appendInteger(bits, *signedValue < 0 ? 8 : widthFor(bits));
            return reference;
        }
        out_.push_back(kInteger | 4);
        appendBigEndian(0, 8);
        appendBigEndian(*value.ifUnsigned(), 8);
        return reference;
    }

    // The seconds exactly as held: the format stores the same double.
    std::uint64_t date(Date date) {
        const std::uint64_t reference = begin();
        out_.push_back(kDate);
        appendBigEndian(std::bit_cast<std::uint64_t>(date.secondsSinceReferenceDate), 8);
        return reference;
    }

    // ASCII as bytes; anything else as UTF-16 big-endian, counted in code units.
    std::uint64_t string(std::string_view text) {
        const std::uint64_t reference = begin();
        if (allBytesInAsciiRange(text, 0)) {
            appendMarker(kAsciiString, text.size());
            appendBytes(text.data(), text.size());
            return reference;
        }
        std::uint64_t units = 0;
        forEachCodePoint(text, [&units](std::uint32_t c) { units += c >= 0x10000 ? 2 : 1; });
        appendMarker(kUtf16String, units);
        std::uint8_t* at = extend(static_cast<std::size_t>(units) * 2);
        forEachCodePoint(text, [&at](std::uint32_t c) {
            if (c >= 0x10000) {
                c -= 0x10000;
                storeBigEndianWord(at, static_cast<std::uint16_t>(0xD800 + (c >> 10)));
                storeBigEndianWord(at + 2, static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
                at += 4;
            } else {
                storeBigEndianWord(at, static_cast<std::uint16_t>(c));
                at += 2;
            }
        });
        return reference;
    }

    // Children are written first; their references wait on a stack shared by all levels.
    std::uint64_t array(const Array& items) {
        const std::size_t base = pending_.size();
        for (const Value& item : items) {
            pending_.push_back(write(item));
        }
        const std::uint64_t reference = begin();
        appendMarker(kArray, items.size());
        appendPending(base);
        return reference;
    }

    // Key references first, then value references in the same order.
    std::uint64_t dictionary(const Dictionary& entries) {
        const std::size_t base = pending_.size();
        pending_.resize(base + 2 * entries.size());
        std::size_t i = base;
        // Each right side runs before its index, so write() may grow pending_ meanwhile.
        for (const auto& [key, value] : entries) {
            pending_[i] = sharedKey(key);
            pending_[i + entries.size()] = write(value);
            ++i;
        }
        const std::uint64_t reference = begin();
        appendMarker(kDictionary, entries.size());
        appendPending(base);
        return reference;
    }

    std::uint64_t sharedKey(std::string_view key) {
        std::uint64_t& reference = keys_.referenceOfNextUse();
        if (reference == kNotWritten) {
            reference = string(key);
        }
        return reference;
    }

    void appendPending(std::size_t base) {
        appendBigEndianEach(pending_.begin() + static_cast<std::ptrdiff_t>(base), pending_.end(),
                            referenceWidth_);
        pending_.resize(base);
    }

    // References a message's containers hold at once, kept from the start: each growth of the
    // list would copy it.
    static constexpr std::size_t kPendingRoom = 64;

    const unsigned referenceWidth_;
    SharedKeys& keys_;
    const std::size_t start_;
    std::vector<std::uint8_t>& out_;
    // Working lists only, in the caller's scratch memory.
    std::pmr::vector<std::uint64_t> offsets_;
    std::pmr::vector<std::uint64_t> pending_;
};

} // namespace

bool writeBinaryInto(const Value& value, std::size_t leadingRoom, std::vector<std::uint8_t>& out,
                     std::string* error) {
    // A message's keys and working lists fit here, so that writing one allocates only its
    // bytes; larger lists go on to the heap.
    std::array<std::byte, 4096> scratchStorage;
    std::pmr::monotonic_buffer_resource scratch(scratchStorage.data(), scratchStorage.size());
    SharedKeys keys(&scratch);
    Checker checker(keys);
    if (!checker.check(value, 0)) {
        out.clear();
        if (error != nullptr) {
            *error = std::string(kEncodeErrorPrefix) + checker.error();
        }
        return false;
    }
    Writer(checker.objects(), checker.sizeEstimate(), keys, leadingRoom, &scratch, out)
        .finish(value);
    return true;
}

EncodeResult writeBinary(const Value& value) {
    EncodeResult result;
    std::vector<std::uint8_t> bytes;
    if (writeBinaryInto(value, 0, bytes, &result.error)) {
        result.bytes = std::move(bytes);
    }
    return result;
}

} // namespace pl::detail
