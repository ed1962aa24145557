/*
 * Turns messages and operands into property-list dictionaries and back. Encoding builds a fresh
 * dictionary, or overwrites the values of one the caller hands back when its keys already fit,
 * which spares rebuilding it for each call. Decoding first finds the fields, either by walking a
 * dictionary or in slots filled straight from a payload; one shared routine then checks them by
 * message kind and moves their values out. The key texts, their sorted order and the tables built
 * from them have to agree across both directions.
 */
#include "platform/ipc/message.h"

#include "platform/plist/codec.h"

#include <utility>

namespace tavrel::ipc {
namespace {

namespace keys {
// These texts are what travels between peers, so changing one breaks every peer that still uses
// the old text. encodeMessage and kCallKeys also depend on how they sort.
constexpr std::string_view Kind = "kind";
constexpr std::string_view Sequence = "sequence";
constexpr std::string_view Target = "target";
constexpr std::string_view Selector = "selector";
constexpr std::string_view Arguments = "arguments";
constexpr std::string_view Result = "result";
constexpr std::string_view Exception = "exception";
constexpr std::string_view Name = "name";
constexpr std::string_view Reason = "reason";
constexpr std::string_view Token = "token";

// An operand's dictionary has one of these as its only key, so the key alone tells which kind it
// is.
constexpr std::string_view Value = "value";
constexpr std::string_view Nil = "nil";
constexpr std::string_view SenderObject = "senderObject";
constexpr std::string_view ReceiverObject = "receiverObject";
} // namespace keys

// Returns false so that a failed check can report and give up in one statement. A later call
// replaces the text of an earlier one.
bool failWith(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
    return false;
}

// The fields a message may have, found in one walk over its dictionary rather than a search
// for each: a message is decoded for every call and every reply.
struct MessageFields {
    // Null means the message lacks the field. The pointers borrow from the dictionary or slots
    // they were found in and are good only while those live.
    pl::Value* kind = nullptr;
    pl::Value* sequence = nullptr;
    pl::Value* target = nullptr;
    pl::Value* selector = nullptr;
    pl::Value* arguments = nullptr;
    pl::Value* result = nullptr;
    pl::Value* exception = nullptr;
    pl::Value* token = nullptr;
};

// The keys of the fields, in the order of MessageFields' members.
constexpr std::string_view kFieldKeys[] = {keys::Kind,      keys::Sequence,  keys::Target,
                                           keys::Selector,  keys::Arguments, keys::Result,
                                           keys::Exception, keys::Token};
// The assertion below compares only the lengths. Swapping two entries in one table alone still
// compiles, but would then file, say, the sequence as the target.
constexpr pl::Value* MessageFields::*kFieldMembers[] = {
    &MessageFields::kind,      &MessageFields::sequence,  &MessageFields::target,
    &MessageFields::selector,  &MessageFields::arguments, &MessageFields::result,
    &MessageFields::exception, &MessageFields::token};
static_assert(std::size(kFieldKeys) == std::size(kFieldMembers));

// Keys outside the table are passed over without an error, so a message may carry extra entries
// and still decode.
MessageFields findFields(pl::Dictionary& dictionary) {
    MessageFields fields;
    for (auto& [key, value] : dictionary) {
        for (std::size_t field = 0; field < std::size(kFieldKeys); ++field) {
            if (key == kFieldKeys[field]) {
                fields.*kFieldMembers[field] = &value;
                break;
            }
        }
    }
    return fields;
}

// Writes *out only on success. The key serves the error text alone, since the field was looked up
// before.
bool readUnsigned(const pl::Value* field, std::string_view key, std::uint64_t* out,
                  std::string* error) {
    if (field == nullptr) {
        return failWith(error, "message has no " + std::string(key));
    }
    const std::optional<std::uint64_t> number = field->ifUnsigned();
    if (!number) {
        return failWith(error, "message " + std::string(key) + " is not a non-negative integer");
    }
    *out = *number;
    return true;
}

// Moves the text out: the decoded message owns its value.
bool takeString(pl::Value* field, std::string_view key, std::string* out, std::string* error) {
    // A missing field and one that is not text both end as null here and give the same error.
    std::string* text = field == nullptr ? nullptr : field->ifString();
    if (text == nullptr) {
        return failWith(error, "message has no string " + std::string(key));
    }
    *out = std::move(*text);
    return true;
}

// Release is left out: it carries a target and arguments as a call does, but no selector.
bool isCall(MessageKind kind) {
    return kind == MessageKind::Call || kind == MessageKind::OneWayCall;
}

} // namespace

// A null inside a message would make the whole frame fail to encode, so it is sent as the nil
// operand, which has a form of its own.
Operand Operand::byCopy(pl::Value value) {
    if (value.isNull()) {
        return nil();
    }
    return {Kind::Value, std::move(value), 0};
}

namespace {

// The one entry an operand is written as.
std::pair<std::string_view, pl::Value> operandEntry(Operand operand) {
    // Nil is written as true because decodeOperand accepts that key only with a true value. Object
    // operands send just their id.
    switch (operand.kind) {
    case Operand::Kind::Nil:
        return {keys::Nil, true};
    case Operand::Kind::Value:
        return {keys::Value, std::move(operand.value)};
    case Operand::Kind::SenderObject:
        return {keys::SenderObject, operand.objectId};
    case Operand::Kind::ReceiverObject:
        return {keys::ReceiverObject, operand.objectId};
    }
    // Reached only when kind holds none of the four values above; such an operand goes out as nil.
    return {keys::Nil, true};
}

} // namespace

pl::Value encodeOperand(Operand operand) {
    pl::Value encoded;
    encodeOperandInto(std::move(operand), encoded);
    return encoded;
}

void encodeOperandInto(Operand operand, pl::Value& encoded) {
    auto [key, value] = operandEntry(std::move(operand));
    pl::Dictionary* dictionary = encoded.ifDictionary();
    // With the same key only the value changes: {"value": 5} becomes {"value": 7} in the same
    // dictionary. Going from "value" to "nil" fails this test and builds a new one.
    if (dictionary != nullptr && dictionary->size() == 1 && dictionary->begin()->first == key) {
        dictionary->begin()->second = std::move(value);
        return;
    }
    pl::Dictionary fresh;
    fresh.emplace(key, std::move(value));
    encoded = std::move(fresh);
}

std::optional<Operand> decodeOperand(pl::Value encoded, std::string* error) {
    pl::Dictionary* dictionary = encoded.ifDictionary();
    if (dictionary == nullptr || dictionary->size() != 1) {
        failWith(error, "operand is not a one-key dictionary");
        return std::nullopt;
    }
    auto& [key, value] = *dictionary->begin();
    // {"nil": false} is not nil: it matches no later form either and ends at the error below.
    if (key == keys::Nil && value.boolOr(false)) {
        return Operand::nil();
    }
    if (key == keys::Value) {
        return Operand{Operand::Kind::Value, std::move(value), 0};
    }
    // Read before the key is known to name an object, so a missing number is no error yet. It
    // becomes one when an object key has no usable id, which then falls through to the unknown
    // form.
    const std::optional<std::uint64_t> id = value.ifUnsigned();
    if (key == keys::SenderObject && id) {
        return Operand::senderObject(*id);
    }
    if (key == keys::ReceiverObject && id) {
        return Operand::receiverObject(*id);
    }
    failWith(error, "operand of unknown form \"" + key + "\"");
    return std::nullopt;
}

// Writes just the fields that messageOfFields demands for the kind. A call has arguments, kind,
// selector, sequence and target; Release has the same without the selector; Reply has kind, result
// and sequence; ExceptionReply has exception, kind and sequence.
pl::Value encodeMessage(Message message) {
    const bool call = isCall(message.kind);
    const bool hasTarget = call || message.kind == MessageKind::Release;
    pl::Dictionary encoded;
    // The keys come in their sorted order, each appended at the end, so that the map compares a
    // new key with its last one only.
    const auto append = [&encoded](std::string_view key, auto&& value) {
        // A new field belongs at its sorted place among the appends. Out of order it would still
        // land correctly, but the hint would be wrong and the map would search for the place.
        encoded.emplace_hint(encoded.end(), key, std::forward<decltype(value)>(value));
    };
    if (hasTarget) {
        append(keys::Arguments, std::move(message.arguments));
    }
    if (message.kind == MessageKind::ExceptionReply) {
        append(keys::Exception,
               pl::Dictionary{{std::string(keys::Name), std::move(message.exceptionName)},
                              {std::string(keys::Reason), std::move(message.exceptionReason)}});
    }
    append(keys::Kind, static_cast<std::int64_t>(message.kind));
    if (message.kind == MessageKind::Reply) {
        append(keys::Result, std::move(message.result));
    }
    if (call) {
        append(keys::Selector, std::move(message.selector));
    }
    append(keys::Sequence, message.sequence);
    if (hasTarget) {
        append(keys::Target, message.target);
    }
    // An empty token is left out rather than sent empty; the decoder then leaves the token of its
    // message empty too.
    if (!message.token.empty()) {
        append(keys::Token, std::move(message.token));
    }
    return encoded;
}

namespace {

// The message the fields make; each field's value is moved out.
std::optional<Message> messageOfFields(const MessageFields& fields, std::string* error) {
    // Values are moved out as the checks pass, so after a failure the source may already be partly
    // emptied and is not fit for a second try.
    Message message;
    std::uint64_t kind = 0;
    if (!readUnsigned(fields.kind, keys::Kind, &kind, error) ||
        !readUnsigned(fields.sequence, keys::Sequence, &message.sequence, error)) {
        return std::nullopt;
    }
    // Checked before the cast, while the number is still whatever the peer sent. It accepts
    // everything from Call to Release, so a kind numbered outside that range would be refused
    // until these bounds change.
    if (kind < static_cast<std::uint64_t>(MessageKind::Call) ||
        kind > static_cast<std::uint64_t>(MessageKind::Release)) {
        failWith(error, "message of unknown kind " + std::to_string(kind));
        return std::nullopt;
    }
    message.kind = static_cast<MessageKind>(kind);
    if ((isCall(message.kind) || message.kind == MessageKind::Release) &&
        !readUnsigned(fields.target, keys::Target, &message.target, error)) {
        return std::nullopt;
    }

    if (isCall(message.kind) &&
        !takeString(fields.selector, keys::Selector, &message.selector, error)) {
        return std::nullopt;
    }
    // Release needs the array as well. An empty array passes, a missing one does not.
    if (isCall(message.kind) || message.kind == MessageKind::Release) {
        pl::Array* array = fields.arguments == nullptr ? nullptr : fields.arguments->ifArray();
        if (array == nullptr) {
            failWith(error, "message has no argument array");
            return std::nullopt;
        }
        message.arguments = std::move(*array);
    }
    if (message.kind == MessageKind::Reply) {
        if (fields.result == nullptr) {
            failWith(error, "reply has no result");
            return std::nullopt;
        }
        message.result = std::move(*fields.result);
    }
    if (message.kind == MessageKind::ExceptionReply) {
        pl::Value* exception = fields.exception;
        // The dictionary test comes before the two lookups. Whichever part fails, the general text
        // set below replaces the more exact one from takeString.
        if (exception == nullptr || !exception->isDictionary() ||
            !takeString(exception->find(keys::Name), keys::Name, &message.exceptionName, error) ||
            !takeString(exception->find(keys::Reason), keys::Reason, &message.exceptionReason,
                        error)) {
            failWith(error, "exception reply has no name and reason");
            return std::nullopt;
        }
    }
    // Optional for every kind, but when present it has to be data, or the whole message is
    // refused.
    if (fields.token != nullptr) {
        pl::Data* data = fields.token->ifData();
        if (data == nullptr) {
            failWith(error, "message token is not data");
            return std::nullopt;
        }
        message.token = std::move(*data);
    }
    return message;
}

} // namespace

// Takes the value as its own, since decoding moves the fields out of it; the pointers from
// findFields stay good until the return.
std::optional<Message> decodeMessage(pl::Value encoded, std::string* error) {
    pl::Dictionary* dictionary = encoded.ifDictionary();
    if (dictionary == nullptr) {
        failWith(error, "message is not a dictionary");
        return std::nullopt;
    }
    return messageOfFields(findFields(*dictionary), error);
}

// Tells two failures apart for FrameReader. If the entries cannot be read from the payload, the
// flag stays false and the frame is refused; if they were read but make no message, it is true and
// the frame is still taken.
std::optional<Message> decodeMessagePayload(std::span<const std::uint8_t> payload,
                                            std::string* error, bool* notAMessage) {
    *notAMessage = false;
    // One slot for each key at the same index, which lets the loop below pair a slot with its
    // member by number alone.
    pl::Value slots[std::size(kFieldKeys)];
    if (!pl::decodeBinaryEntries(payload, kFieldKeys, slots, error)) {
        return std::nullopt;
    }
    MessageFields fields;
    for (std::size_t field = 0; field < std::size(kFieldKeys); ++field) {
        // A property list holds no null: a null slot is a field the message lacks.
        if (!slots[field].isNull()) {
            fields.*kFieldMembers[field] = &slots[field];
        }
    }
    std::optional<Message> message = messageOfFields(fields, error);
    *notAMessage = !message.has_value();
    return message;
}

namespace {

// The fields of a call's message in the dictionary's order (encodeMessage), the token last and
// only when there is one.
constexpr std::string_view kCallKeys[] = {keys::Arguments, keys::Kind,   keys::Selector,
                                          keys::Sequence,  keys::Target, keys::Token};

// The size test comes first and also bounds the index: fields is 5 or 6, never more than kCallKeys
// has. An encoded reply, with three entries, fails at once.
bool holdsCallOfFields(const pl::Dictionary& dictionary, std::size_t fields) {
    if (dictionary.size() != fields) {
        return false;
    }
    std::size_t index = 0;
    for (const auto& [key, value] : dictionary) {
        if (key != kCallKeys[index++]) {
            return false;
        }
    }
    return true;
}

} // namespace

// Refills the dictionary left in encoded by an earlier call when its keys fit, and otherwise
// builds it through encodeMessage. Refilling writes a selector and a target whatever the kind, so
// kind has to be one of the two call kinds.
void encodeCallMessage(MessageKind kind, std::uint64_t sequence, std::uint64_t target,
                       const std::string& selector, pl::Array arguments, const pl::Data& token,
                       pl::Value& encoded) {
    // 5 without a token and 6 with one. A dictionary left from a call with a token therefore does
    // not fit a call without one and is rebuilt, so the old token cannot be sent again.
    const std::size_t fields = token.empty() ? std::size(kCallKeys) - 1 : std::size(kCallKeys);
    pl::Dictionary* dictionary = encoded.ifDictionary();
    if (dictionary == nullptr || !holdsCallOfFields(*dictionary, fields)) {
        Message message;
        message.kind = kind;
        message.sequence = sequence;
        message.target = target;
        message.selector = selector;
        message.arguments = std::move(arguments);
        message.token = token;
        encoded = encodeMessage(std::move(message));
        return;
    }
    // The walk follows the sorted keys just checked, so these five lines must keep the order of
    // kCallKeys; swapping two would write one field's value under another's key.
    auto field = dictionary->begin();
    pl::Value& encodedArguments = (field++)->second;
    pl::Value& encodedKind = (field++)->second;
    pl::Value& encodedSelector = (field++)->second;
    pl::Value& encodedSequence = (field++)->second;
    pl::Value& encodedTarget = (field++)->second;
    encodedArguments = std::move(arguments);
    encodedKind = static_cast<std::int64_t>(kind);
    // Assigned, not moved in, so that the text keeps the room it has.
    if (std::string* text = encodedSelector.ifString()) {
        text->assign(selector);
    } else {
        encodedSelector = selector;
    }
    encodedSequence = sequence;
    encodedTarget = target;
    // After five steps the iterator stands at the token or at the end, as the size check settled
    // before.
    if (field != dictionary->end()) {
        if (pl::Data* data = field->second.ifData()) {
            data->assign(token.begin(), token.end());
        } else {
            field->second = token;
        }
    }
}

// Leaves the key in place with an emptied array, so the dictionary still fits the next
// encodeCallMessage. The caller can rewrite the operands with encodeOperandInto and pass the array
// back. Without an argument array the result is empty.
pl::Array takeCallArguments(pl::Value& encoded) {
    pl::Value* arguments = encoded.find(keys::Arguments);
    pl::Array* array = arguments != nullptr ? arguments->ifArray() : nullptr;
    return array != nullptr ? std::move(*array) : pl::Array{};
}

// Drops what the operands hold but keeps the array and each operand's dictionary with its key,
// ready for encodeOperandInto: [{"value": 5}] becomes [{"value": null}]. Until they are refilled,
// the nulls keep the message from being encoded.
void releaseCallArguments(pl::Value& encoded) {
    pl::Value* arguments = encoded.find(keys::Arguments);
    pl::Array* array = arguments != nullptr ? arguments->ifArray() : nullptr;
    if (array == nullptr) {
        return;
    }
    for (pl::Value& operand : *array) {
        pl::Dictionary* entry = operand.ifDictionary();
        if (entry != nullptr && entry->size() == 1) {
            entry->begin()->second = pl::Value();
        } else {
            // Anything but a one-key dictionary has no form worth keeping for reuse and is cleared
            // whole.
            operand = pl::Value();
        }
    }
}

} // namespace tavrel::ipc
