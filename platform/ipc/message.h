// The messages of a distributed-objects connection and their property-list form, one message
// per frame (frame.h):
//
//   { "kind": 1 call | 2 one-way call | 3 reply | 4 exception reply | 5 release,
//     "sequence": n,          the call's number; a reply carries the number of its call
//     "target": id,           calls: the object called (0 = the root object); releases: the
//                             object released
//     "selector": "a:b:",     exactly as the protocol spells it (calls)
//     "arguments": [operand], calls; a release carries [count]
//     "result": operand,      replies
//     "exception": {"name", "reason"},  exception replies
//     "token": data }         the sender's connection-delegate authentication data, when any
//
// An operand is a one-key dictionary, because property lists have no null and a by-reference
// object must be told from a value:
//   {"value": v}   a value by copy        {"nil": true}        nil
//   {"senderObject": id}    an object of the sender's, reached through a proxy
//   {"receiverObject": id}  one of the receiver's own objects coming back to it
//
// For: encoding and checking the shape of messages. Not for: what ids mean (connection.h).
#pragma once

#include "platform/plist/value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavrel::ipc {

enum class MessageKind : std::int64_t {
    Call = 1,
    OneWayCall = 2,
    Reply = 3,
    ExceptionReply = 4,
    Release = 5,
};

struct Operand {
    enum class Kind { Nil, Value, SenderObject, ReceiverObject };
    Kind kind = Kind::Nil;
    pl::Value value;            // Kind::Value
    std::uint64_t objectId = 0; // Kind::SenderObject and Kind::ReceiverObject

    static Operand nil() { return {}; }
    static Operand byCopy(pl::Value value);
    static Operand senderObject(std::uint64_t id) { return {Kind::SenderObject, {}, id}; }
    static Operand receiverObject(std::uint64_t id) { return {Kind::ReceiverObject, {}, id}; }
};

struct Message {
    MessageKind kind = MessageKind::Call;
    std::uint64_t sequence = 0;
    std::uint64_t target = 0;
    std::string selector;
    pl::Array arguments; // encoded operands; for a release, the release count
    pl::Value result;    // encoded operand
    std::string exceptionName;
    std::string exceptionReason;
    pl::Data token;
};

// Both directions move the value: operands can be large and are used once.
pl::Value encodeOperand(Operand operand);
// The same, written into `encoded`: an operand dictionary of the same form keeps its entry and
// takes the new value, so that a sender's kept call message costs no allocation per operand.
void encodeOperandInto(Operand operand, pl::Value& encoded);
// nullopt (and *error) for anything but one of the four forms.
std::optional<Operand> decodeOperand(pl::Value encoded, std::string* error = nullptr);

// Takes the message by value so that a caller done with it moves its operands in.
pl::Value encodeMessage(Message message);
// nullopt (and *error) when a field the kind needs is missing or has the wrong type.
std::optional<Message> decodeMessage(pl::Value encoded, std::string* error = nullptr);
// decodeMessage of a frame's binary property list, read without building the message's own
// dictionary (every message received was built as one only to be taken apart). nullopt and
// *error when the payload is no binary property list of a dictionary, and also *notAMessage
// when it is one but decodeMessage refuses it.
std::optional<Message> decodeMessagePayload(std::span<const std::uint8_t> payload,
                                            std::string* error, bool* notAMessage);

// What encodeMessage gives for a call (kind Call or OneWayCall), written into `encoded`. When
// `encoded` holds an earlier call's message of the same fields, its dictionary, selector text and
// token are reused instead of built anew: a busy client sends calls all the time, and a sender
// keeps one such message for its calls.
void encodeCallMessage(MessageKind kind, std::uint64_t sequence, std::uint64_t target,
                       const std::string& selector, pl::Array arguments, const pl::Data& token,
                       pl::Value& encoded);
// Lets the argument values of a call message that encodeCallMessage wrote go, keeping the rest
// for the next call: the operand dictionaries stay, each holding null.
void releaseCallArguments(pl::Value& encoded);
// The arguments of such a message moved out (empty when it holds none), for the next call's
// operands to be written into with encodeOperandInto and handed back to encodeCallMessage.
pl::Array takeCallArguments(pl::Value& encoded);

} // namespace tavrel::ipc
