// The keys of the common settings file that govern alert mail, shared by the mail settings and
// the mail sender.
// Threads: constants and a pure function; any thread.
#pragma once

#include "platform/plist/value.h"

#include <cstdint>
#include <string_view>

namespace tavrel::mailkeys {

inline constexpr std::string_view kEmailForGUI = "EmailForGUI";
inline constexpr std::string_view kEmailForVG = "EmailForVG";
inline constexpr std::string_view kEmailNotifType = "EmailNotifType";
inline constexpr std::string_view kErrorMailsWanted = "A";
inline constexpr std::string_view kEmailRecipient = "EmailRecipient";
inline constexpr std::string_view kEmailRecipientList = "EmailRecipientList";
inline constexpr std::string_view kEmailSender = "EmailSender";
inline constexpr std::string_view kSMTPServerAddr = "SMTPServerAddr";
inline constexpr std::string_view kSMTPServerPort = "SMTPServerPort";
inline constexpr std::string_view kLogFilePath = "LogFilePath";

inline constexpr std::uint16_t kDefaultSMTPPort = 25;

// SMTPServerPort as an integer or a decimal string from 1 to 65535; anything else is port 25.
inline std::uint16_t portFromValue(const pl::Value& value) {
    std::int64_t port = value.integerOr(-1);
    if (const std::string* text = value.ifString()) {
        port = 0;
        for (char digit : *text) {
            if (digit < '0' || digit > '9' || port > 65535) {
                port = -1;
                break;
            }
            port = port * 10 + (digit - '0');
        }
        port = text->empty() ? -1 : port;
    }
    return port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : kDefaultSMTPPort;
}

} // namespace tavrel::mailkeys
