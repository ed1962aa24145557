/*
 * Converts notifications to and from binary property lists and puts a sequence number into them.
 * For a numbered message, a placeholder is encoded as the sequence and then located in the
 * finished bytes, so that setSequence() can later overwrite it in place for each receiver.
 * Decoding checks each known field's type, and a dictionary with a sequence but no name is read as
 * a mark instead of a message.
 */
#include "platform/notify/message.h"

#include "platform/plist/codec.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace tavrel::notify {

namespace {

constexpr std::string_view kNameKey = "name";
constexpr std::string_view kObjectKey = "object";
constexpr std::string_view kUserInfoKey = "userInfo";
constexpr std::string_view kSequenceKey = "sequence";
constexpr std::size_t kSequenceSize = 8;
// A binary property list writes 8 bytes of data as this marker followed by the bytes.
constexpr std::uint8_t kEightByteDataMarker = 0x48;
// Placeholders to try, until one occurs in the encoded bytes exactly once: only user info that
// happens to hold the same nine bytes makes the first one ambiguous.
constexpr int kPlaceholderAttempts = 4;

void setError(std::string* errorText, std::string text) {
    if (errorText != nullptr) {
        *errorText = std::move(text);
    }
}

// Shared by the plain and numbered forms; a null `sequence` leaves that field out. Empty object
// and user info are omitted as well, and decode back to the same empty values.
std::optional<std::vector<std::uint8_t>> encode(const Message& message, const pl::Data* sequence,
                                                std::string* errorText) {
    if (message.name.empty()) {
        setError(errorText, "a distributed notification needs a name");
        return std::nullopt;
    }
    pl::Dictionary root;
    root.emplace(kNameKey, message.name);
    if (!message.object.empty()) {
        root.emplace(kObjectKey, message.object);
    }
    if (!message.userInfo.empty()) {
        root.emplace(kUserInfoKey, message.userInfo);
    }
    if (sequence != nullptr) {
        root.emplace(kSequenceKey, *sequence);
    }
    pl::EncodeResult encoded = pl::encode(pl::Value(std::move(root)), pl::Format::Binary);
    if (!encoded) {
        setError(errorText, "cannot encode notification " + message.name + ": " + encoded.error);
        return std::nullopt;
    }
    // The sequence field is already included here, and overwriting it later keeps the length, so a
    // numbered datagram stays within the limit.
    if (encoded.bytes->size() > kMaxDatagramSize) {
        setError(errorText, "notification " + message.name + " takes " +
                                std::to_string(encoded.bytes->size()) + " bytes, more than " +
                                std::to_string(kMaxDatagramSize));
        return std::nullopt;
    }
    return std::move(encoded.bytes);
}

// Each attempt gives a different pattern, since `attempt` changes every byte: byte 0 is 0xA5 at
// attempt 0 and 0xD4 at attempt 1. The cast keeps the low 8 bits.
pl::Data placeholder(int attempt) {
    pl::Data bytes(kSequenceSize);
    for (std::size_t i = 0; i < kSequenceSize; ++i) {
        bytes[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 0x3B) ^ (attempt * 0x71));
    }
    return bytes;
}

// Where `slot` (marker and bytes) occurs in `bytes`, when it occurs exactly once.
std::optional<std::size_t> uniqueOffset(const std::vector<std::uint8_t>& bytes,
                                        const std::array<std::uint8_t, kSequenceSize + 1>& slot) {
    auto first = std::search(bytes.begin(), bytes.end(), slot.begin(), slot.end());
    // The second search starts one byte further on, so overlapping occurrences count as well. With
    // two matches there is no telling which is the field, and overwriting the wrong one would
    // corrupt user info.
    if (first == bytes.end() ||
        std::search(first + 1, bytes.end(), slot.begin(), slot.end()) != bytes.end()) {
        return std::nullopt;
    }
    // Skips the marker: a match at 40 gives 41, the first of the eight sequence bytes.
    return static_cast<std::size_t>(first - bytes.begin()) + 1;
}

pl::Data sequenceBytes(std::uint64_t sequence) {
    pl::Data bytes(kSequenceSize);
    setSequence(bytes, 0, sequence);
    return bytes;
}

// The sequence in `value` when it is 8 bytes of data; 0 otherwise.
std::uint64_t sequenceIn(const pl::Value& value) {
    const pl::Data* bytes = value.ifData();
    std::uint64_t sequence = 0;
    if (bytes != nullptr && bytes->size() == kSequenceSize) {
        for (std::uint8_t byte : *bytes) {
            // The first byte is the most significant: six zero bytes followed by 1 and 2 give 1 *
            // 256 + 2 = 258.
            sequence = (sequence << 8) | byte;
        }
    }
    return sequence;
}

} // namespace

std::optional<std::vector<std::uint8_t>> encodeMessage(const Message& message,
                                                       std::string* errorText) {
    return encode(message, nullptr, errorText);
}

std::optional<NumberedDatagram> encodeNumberedMessage(const Message& message,
                                                      std::string* errorText) {
    for (int attempt = 0; attempt < kPlaceholderAttempts; ++attempt) {
        const pl::Data sequence = placeholder(attempt);
        auto bytes = encode(message, &sequence, errorText);
        // Another placeholder would not help with an empty name, unencodable user info or excess
        // size, so these end the attempts at once.
        if (!bytes) {
            return std::nullopt;
        }
        std::array<std::uint8_t, kSequenceSize + 1> slot{kEightByteDataMarker};
        std::copy(sequence.begin(), sequence.end(), slot.begin() + 1);
        if (auto offset = uniqueOffset(*bytes, slot)) {
            // The bytes still hold the placeholder; it must be replaced through setSequence()
            // before the datagram is sent.
            return NumberedDatagram{std::move(*bytes), *offset};
        }
    }
    setError(errorText, "cannot number notification " + message.name);
    return std::nullopt;
}

// The caller must leave eight bytes from `sequenceOffset` on, as there is no range check. Byte 0
// takes the value shifted by 56 bits and byte 7 the value unshifted, the order sequenceIn() reads.
void setSequence(std::span<std::uint8_t> datagram, std::size_t sequenceOffset,
                 std::uint64_t sequence) {
    for (std::size_t i = 0; i < kSequenceSize; ++i) {
        datagram[sequenceOffset + i] =
            static_cast<std::uint8_t>(sequence >> (8 * (kSequenceSize - 1 - i)));
    }
}

std::optional<Message> decodeMessage(std::span<const std::uint8_t> datagram) {
    pl::DecodeResult decoded = pl::decodeBinary(datagram);
    if (!decoded) {
        return std::nullopt;
    }
    pl::Value& root = *decoded.value;
    if (!root.isDictionary()) {
        return std::nullopt;
    }
    Message message;
    const pl::Value* name = std::as_const(root).find(kNameKey);
    if (name == nullptr || name->ifString() == nullptr || name->ifString()->empty()) {
        return std::nullopt;
    }
    message.name = *name->ifString();
    if (const pl::Value* object = std::as_const(root).find(kObjectKey)) {
        if (object->ifString() == nullptr) {
            return std::nullopt;
        }
        message.object = *object->ifString();
    }
    // Looked up through the non-const root so that the dictionary can be moved out instead of
    // copied.
    if (pl::Value* userInfo = root.find(kUserInfoKey)) {
        if (userInfo->ifDictionary() == nullptr) {
            return std::nullopt;
        }
        message.userInfo = std::move(*userInfo->ifDictionary());
    }
    // Unlike the fields above, a malformed sequence does not reject the message; it becomes 0,
    // which the receiver treats as unnumbered.
    if (const pl::Value* sequence = std::as_const(root).find(kSequenceKey)) {
        message.sequence = sequenceIn(*sequence);
    }
    return message;
}

std::vector<std::uint8_t> encodeSequenceMark(std::uint64_t sequence) {
    pl::Dictionary root;
    root.emplace(kSequenceKey, sequenceBytes(sequence));
    // A dictionary of one data value always encodes.
    return std::move(*pl::encode(pl::Value(std::move(root)), pl::Format::Binary).bytes);
}

std::optional<std::uint64_t> decodeSequenceMark(std::span<const std::uint8_t> datagram) {
    const pl::DecodeResult decoded = pl::decodeBinary(datagram);
    if (!decoded || !decoded.value->isDictionary()) {
        return std::nullopt;
    }
    const pl::Value& root = *decoded.value;
    const pl::Value* sequence = root.find(kSequenceKey);
    // Any name entry, even an empty one or one of the wrong type, rules out a mark, so a malformed
    // notification is not mistaken for one.
    if (sequence == nullptr || root.find(kNameKey) != nullptr) {
        return std::nullopt;
    }
    const std::uint64_t marked = sequenceIn(*sequence);
    // Zero stands for a field of the wrong type or size as well as for a real 0, and neither marks
    // anything.
    if (marked == 0) {
        return std::nullopt;
    }
    return marked;
}

} // namespace tavrel::notify
