#include "platform/notify/message.h"

#include "platform/plist/codec.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace tavrel::notify {

namespace {

constexpr std::string_view kNameKey = "name";
constexpr std::string_view kObjectKey = "object";
constexpr std::string_view kUserInfoKey = "userInfo";

void setError(std::string* errorText, std::string text) {
    if (errorText != nullptr) {
        *errorText = std::move(text);
    }
}

} // namespace

std::optional<std::vector<std::uint8_t>> encodeMessage(const Message& message,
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
    pl::EncodeResult encoded = pl::encode(pl::Value(std::move(root)), pl::Format::Binary);
    if (!encoded) {
        setError(errorText, "cannot encode notification " + message.name + ": " + encoded.error);
        return std::nullopt;
    }
    if (encoded.bytes->size() > kMaxDatagramSize) {
        setError(errorText, "notification " + message.name + " takes " +
                                std::to_string(encoded.bytes->size()) + " bytes, more than " +
                                std::to_string(kMaxDatagramSize));
        return std::nullopt;
    }
    return std::move(encoded.bytes);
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
    if (pl::Value* userInfo = root.find(kUserInfoKey)) {
        if (userInfo->ifDictionary() == nullptr) {
            return std::nullopt;
        }
        message.userInfo = std::move(*userInfo->ifDictionary());
    }
    return message;
}

} // namespace tavrel::notify
