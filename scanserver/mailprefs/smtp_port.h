// How the scan server reads SMTPServerPort, shared by the mail settings, the mail sender and the
// device-control relay.
// Threads: a pure function; any thread.
#pragma once

#include "foundation/settingsclient/common_settings.h"
#include "platform/plist/value.h"

#include <cstdint>

namespace tavrel::mailprefs {

// SMTPServerPort as an integer or a decimal string from 1 to 65535; anything else is the default
// port.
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
    return port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port)
                                      : commonsettings::kDefaultSMTPServerPort;
}

} // namespace tavrel::mailprefs
