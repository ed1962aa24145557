// What notify_helper and the tests that start it agree on: the one-line text of a received
// notification and the KEY=VALUE form of user info on a command line. Test code only.
#pragma once

#include "platform/notify/distributed_center.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::notify::testing {

// "name|object|uid=U|pid=P|key=value|..." with user info values as strings ("?" otherwise).
inline std::string describe(const DistributedNotification& notification) {
    std::string text = notification.name + "|" + notification.object +
                       "|uid=" + std::to_string(notification.senderUid) +
                       "|pid=" + std::to_string(notification.senderPid);
    for (const auto& [key, value] : notification.userInfo) {
        text += "|" + key + "=" + value.stringOr("?");
    }
    return text;
}

// Adds "KEY=VALUE" to userInfo as a string; false when there is no '='.
inline bool addUserInfoArgument(std::string_view argument, pl::Dictionary& userInfo) {
    std::size_t equals = argument.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    userInfo.insert_or_assign(std::string(argument.substr(0, equals)),
                              pl::Value(argument.substr(equals + 1)));
    return true;
}

} // namespace tavrel::notify::testing
