// The scan server daemon's own log lines (its server, quarantine socket and worker handles): to
// the system log under "TavrelAntiVirus" and to standard error.
// Not for: the product log (scanserver/productlog) or a worker's lines (its own process).
// Threads: any.
#pragma once

#include "platform/log/client.h"

#include <string>

namespace tavrel::scanserver {

void serverLog(log::Level level, const std::string& text);

} // namespace tavrel::scanserver
