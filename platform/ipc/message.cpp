#include "platform/ipc/message.h"

namespace tavrel::ipc {
namespace {

namespace keys {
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

constexpr std::string_view Value = "value";
constexpr std::string_view Nil = "nil";
constexpr std::string_view SenderObject = "senderObject";
constexpr std::string_view ReceiverObject = "receiverObject";
} // namespace keys

bool failWith(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
    return false;
}

bool readUnsigned(const pl::Dictionary& dictionary, std::string_view key, std::uint64_t* out,
                  std::string* error) {
    const auto found = dictionary.find(key);
    if (found == dictionary.end()) {
        return failWith(error, "message has no " + std::string(key));
    }
    const std::optional<std::uint64_t> number = found->second.ifUnsigned();
    if (!number) {
        return failWith(error, "message " + std::string(key) + " is not a non-negative integer");
    }
    *out = *number;
    return true;
}

bool readString(const pl::Dictionary& dictionary, std::string_view key, std::string* out,
                std::string* error) {
    const auto found = dictionary.find(key);
    const std::string* text = found == dictionary.end() ? nullptr : found->second.ifString();
    if (text == nullptr) {
        return failWith(error, "message has no string " + std::string(key));
    }
    *out = *text;
    return true;
}

bool isCall(MessageKind kind) {
    return kind == MessageKind::Call || kind == MessageKind::OneWayCall;
}

} // namespace

Operand Operand::byCopy(pl::Value value) {
    if (value.isNull()) {
        return nil();
    }
    return {Kind::Value, std::move(value), 0};
}

pl::Value encodeOperand(Operand operand) {
    pl::Dictionary encoded;
    switch (operand.kind) {
    case Operand::Kind::Nil:
        encoded.emplace(keys::Nil, true);
        break;
    case Operand::Kind::Value:
        encoded.emplace(keys::Value, std::move(operand.value));
        break;
    case Operand::Kind::SenderObject:
        encoded.emplace(keys::SenderObject, operand.objectId);
        break;
    case Operand::Kind::ReceiverObject:
        encoded.emplace(keys::ReceiverObject, operand.objectId);
        break;
    }
    return encoded;
}

std::optional<Operand> decodeOperand(pl::Value encoded, std::string* error) {
    pl::Dictionary* dictionary = encoded.ifDictionary();
    if (dictionary == nullptr || dictionary->size() != 1) {
        failWith(error, "operand is not a one-key dictionary");
        return std::nullopt;
    }
    auto& [key, value] = *dictionary->begin();
    if (key == keys::Nil && value.boolOr(false)) {
        return Operand::nil();
    }
    if (key == keys::Value) {
        return Operand{Operand::Kind::Value, std::move(value), 0};
    }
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

pl::Value encodeMessage(Message message) {
    pl::Dictionary encoded;
    encoded.emplace(keys::Kind, static_cast<std::int64_t>(message.kind));
    encoded.emplace(keys::Sequence, message.sequence);
    switch (message.kind) {
    case MessageKind::Call:
    case MessageKind::OneWayCall:
        encoded.emplace(keys::Target, message.target);
        encoded.emplace(keys::Selector, std::move(message.selector));
        encoded.emplace(keys::Arguments, std::move(message.arguments));
        break;
    case MessageKind::Release:
        encoded.emplace(keys::Target, message.target);
        encoded.emplace(keys::Arguments, std::move(message.arguments));
        break;
    case MessageKind::Reply:
        encoded.emplace(keys::Result, std::move(message.result));
        break;
    case MessageKind::ExceptionReply:
        encoded.emplace(keys::Exception,
                        pl::Dictionary{{std::string(keys::Name), message.exceptionName},
                                       {std::string(keys::Reason), message.exceptionReason}});
        break;
    }
    if (!message.token.empty()) {
        encoded.emplace(keys::Token, std::move(message.token));
    }
    return encoded;
}

std::optional<Message> decodeMessage(pl::Value encoded, std::string* error) {
    pl::Dictionary* dictionary = encoded.ifDictionary();
    if (dictionary == nullptr) {
        failWith(error, "message is not a dictionary");
        return std::nullopt;
    }
    Message message;
    std::uint64_t kind = 0;
    if (!readUnsigned(*dictionary, keys::Kind, &kind, error) ||
        !readUnsigned(*dictionary, keys::Sequence, &message.sequence, error)) {
        return std::nullopt;
    }
    if (kind < static_cast<std::uint64_t>(MessageKind::Call) ||
        kind > static_cast<std::uint64_t>(MessageKind::Release)) {
        failWith(error, "message of unknown kind " + std::to_string(kind));
        return std::nullopt;
    }
    message.kind = static_cast<MessageKind>(kind);
    if ((isCall(message.kind) || message.kind == MessageKind::Release) &&
        !readUnsigned(*dictionary, keys::Target, &message.target, error)) {
        return std::nullopt;
    }

    if (isCall(message.kind) &&
        !readString(*dictionary, keys::Selector, &message.selector, error)) {
        return std::nullopt;
    }
    if (isCall(message.kind) || message.kind == MessageKind::Release) {
        pl::Value* arguments = encoded.find(keys::Arguments);
        pl::Array* array = arguments == nullptr ? nullptr : arguments->ifArray();
        if (array == nullptr) {
            failWith(error, "message has no argument array");
            return std::nullopt;
        }
        message.arguments = std::move(*array);
    }
    if (message.kind == MessageKind::Reply) {
        pl::Value* result = encoded.find(keys::Result);
        if (result == nullptr) {
            failWith(error, "reply has no result");
            return std::nullopt;
        }
        message.result = std::move(*result);
    }
    if (message.kind == MessageKind::ExceptionReply) {
        const pl::Value* exception = encoded.find(keys::Exception);
        const pl::Dictionary* fields = exception == nullptr ? nullptr : exception->ifDictionary();
        if (fields == nullptr || !readString(*fields, keys::Name, &message.exceptionName, error) ||
            !readString(*fields, keys::Reason, &message.exceptionReason, error)) {
            failWith(error, "exception reply has no name and reason");
            return std::nullopt;
        }
    }
    if (const pl::Value* token = encoded.find(keys::Token)) {
        const pl::Data* data = token->ifData();
        if (data == nullptr) {
            failWith(error, "message token is not data");
            return std::nullopt;
        }
        message.token = *data;
    }
    return message;
}

} // namespace tavrel::ipc
