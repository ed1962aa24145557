// The update daemon's system-log connection: sender and facility "com.tavrel.autoupdate".
// Threads: any.
#pragma once

#include "platform/log/client.h"

#include <string_view>

namespace tavrel::autoupdate {

const log::Client& gw_syslog_client();
void gw_syslog(log::Level level, std::string_view text);

} // namespace tavrel::autoupdate
