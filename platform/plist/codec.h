// Property lists as bytes, XML and binary, encoded and decoded by our own code (XML parsed by
// libxml2 and interpreted here).
//
// For: turning a pl::Value into file or wire bytes and back, including bytes from untrusted
// peers: decoding never crashes, it answers malformed, truncated, cyclic, too deep or too large
// input with an error.
// Not for: files (see atomic_file.h).
//
// What encoding refuses with an error rather than writing something else: a null anywhere
// (property lists have none), strings or keys that are not UTF-8 or hold a NUL, characters XML
// cannot carry (C0 controls other than tab, line feed and carriage return) when writing XML,
// dates outside the years 1 to 9999 (XML writes four-digit years; binary keeps to the same range
// so that both formats take the same values), and nesting deeper than kMaxDepth. Dates keep
// every bit of their seconds in binary and whole seconds in XML (the fraction is dropped, as the
// XML format has none). Integers keep their full 64-bit range in both, unsigned values above
// INT64_MAX included.
//
// Decoding reads both formats with bounded readers, so that limits are checked before anything
// is built.
#pragma once

#include "platform/plist/value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pl {

enum class Format { Xml, Binary };

// Larger inputs are refused before parsing: no settings file or message comes near this.
inline constexpr std::size_t kMaxInputSize = 64 * 1024 * 1024;
// Containers nested deeper than this are refused on decode and encode, so that nothing
// recurses without bound.
inline constexpr std::size_t kMaxDepth = 256;
// A binary plist may reference one object many times; these bound what decoding builds from
// shared references (about 120 MB of values at most), far above any real settings file or
// message.
inline constexpr std::size_t kMaxObjects = std::size_t{1} << 21;
inline constexpr std::size_t kMaxDecodedBytes = 2 * kMaxInputSize;

struct DecodeResult {
    std::optional<Value> value; // set on success
    std::string error;          // set on failure
    Format format = Format::Xml;
    explicit operator bool() const { return value.has_value(); }
};

struct EncodeResult {
    std::optional<std::vector<std::uint8_t>> bytes; // set on success (XML as UTF-8 text)
    std::string error;                              // set on failure
    explicit operator bool() const { return bytes.has_value(); }
};

// Detects the format: input starting with "bplist" is binary (version 00 is the one read),
// anything else is tried as XML. For files of the suite.
[[nodiscard]] DecodeResult decode(std::span<const std::uint8_t> bytes);
[[nodiscard]] DecodeResult decode(std::string_view text);

// What one input byte may decode to when the bytes come from another process. Every decoded
// object takes at least one reference byte, so an honest list never holds more objects than
// bytes; strings and data grow at most by UTF-16's 3/2 and by dictionary keys a writer shares
// between records, which stays well under this factor for any record set the suite sends.
inline constexpr std::size_t kDecodedBytesPerInputByte = 8;

// Bytes from another process (messages, datagrams): a binary property list only, anything else
// refused before any parser runs, decoded within a budget proportional to the input: at most one
// object per input byte and kDecodedBytesPerInputByte bytes of strings and data per input byte.
// A list that shares one object many times to swell in memory ends in an error.
[[nodiscard]] DecodeResult decodeBinary(std::span<const std::uint8_t> bytes);
// What decodeBinary reads, from a list whose top object is a dictionary, without building that
// dictionary, for a caller that would only take it apart: the value of the entry whose key is
// keys[i] goes into slots[i] (a key met twice keeps its last value), and the values of other
// keys are read, checked and dropped. The slot of a key the list lacks is left as it was. False
// (and *error) where decodeBinary fails, and when the top object is not a dictionary.
[[nodiscard]] bool decodeBinaryEntries(std::span<const std::uint8_t> bytes,
                                       std::span<const std::string_view> keys,
                                       std::span<Value> slots, std::string* error);

[[nodiscard]] EncodeResult encode(const Value& value, Format format);

// The binary list written into `bytes` after `leadingRoom` zero bytes, for a caller's header: a
// large list is then written once, not moved to make room in front of it. `bytes` is replaced
// but keeps its room, so that a caller that encodes all the time can write into one buffer.
// False (and *error, `bytes` emptied) for a value encode() refuses.
[[nodiscard]] bool encodeBinaryAfterRoom(const Value& value, std::size_t leadingRoom,
                                         std::vector<std::uint8_t>& bytes, std::string* error);

} // namespace pl
