// The wire form of one distributed notification: a binary property list
//   {"name": string, "object": string (absent when none), "userInfo": dictionary (absent when
//   empty), "sequence": 8 bytes of data (absent from older posters)}
// that travels as one datagram of at most kMaxDatagramSize bytes.
//
// The sequence numbers one poster's datagrams to one observer socket 1, 2, 3, ... (big-endian),
// so that an observer sees when it missed some. The poster writes it into the encoded bytes for
// each receiver (setSequence), without encoding the message again.
//
// A sequence mark {"sequence": 8 bytes} (no name, so decoders that predate it drop it) tells an
// observer the last sequence its poster numbered for it, when the datagrams up to it were dropped
// and nothing else would show the jump.
//
// Not for: sockets (broadcast.h, observer_socket.h) or the sender's identity, which never comes
// from the message but from the kernel.
#pragma once

#include "platform/plist/value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrel::notify {

// Notifications carry names, identifiers and small records; 64 KiB leaves ample room for those
// while staying far below the kernel's default socket send buffer (about 208 KiB), which bounds
// a single local datagram. Larger posts fail instead of being cut.
inline constexpr std::size_t kMaxDatagramSize = 64 * 1024;

struct Message {
    std::string name;
    std::string object; // "" when the poster gave none
    pl::Dictionary userInfo;
    std::uint64_t sequence = 0; // 0: the poster numbered nothing
};

// Encoded bytes whose sequence sits at sequenceOffset (8 bytes, big-endian).
struct NumberedDatagram {
    std::vector<std::uint8_t> bytes;
    std::size_t sequenceOffset = 0;
};

// The datagram for `message`; nullopt with errorText when the name is empty, the user info holds
// something a property list cannot (a null, an out-of-range date) or the result would exceed
// kMaxDatagramSize.
std::optional<std::vector<std::uint8_t>> encodeMessage(const Message& message,
                                                       std::string* errorText = nullptr);

// Like encodeMessage, with a sequence field (message.sequence is ignored) for setSequence.
std::optional<NumberedDatagram> encodeNumberedMessage(const Message& message,
                                                      std::string* errorText = nullptr);

// Writes `sequence` into the sequence field at `sequenceOffset` of `datagram`.
void setSequence(std::span<std::uint8_t> datagram, std::size_t sequenceOffset,
                 std::uint64_t sequence);

// The message in `datagram`, or nullopt for anything else: bytes that are not a binary property
// list (XML is refused before any parser runs) or that would decode beyond a budget
// proportional to their size (pl::decodeBinary), a root that is not a dictionary, a missing or
// empty name, or a field of the wrong type. Unknown keys are ignored, and so is a sequence that is
// not 8 bytes of data (sequence 0).
std::optional<Message> decodeMessage(std::span<const std::uint8_t> datagram);

// A sequence mark for `sequence`, and the sequence a datagram marks (nullopt for anything but a
// mark, 0 included).
std::vector<std::uint8_t> encodeSequenceMark(std::uint64_t sequence);
std::optional<std::uint64_t> decodeSequenceMark(std::span<const std::uint8_t> datagram);

} // namespace tavrel::notify
