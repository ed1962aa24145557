// The on-access daemon's server reporter: notification records of types 1 (threat), 2 (scan
// error) and 3 (fatal error), source 1, each delivered on its own connection to the scan
// server's root-only notification socket "/var/run/com.tavrel.kvq.ipcs". The root-only socket
// matters: the scan server deletes or moves the file a threat record names, so only root may
// send one.
//
// Delivery waits at most one second for the scan server to close the connection; a scan server
// that is not running loses the record, and the failed connect is noted in the system log.
// Not for: log texts (tavrel_server_logmessage).
// Threads: any thread; each call builds its own record and connection.
#pragma once

#include "clients/scanserver/notification_record.h"

#include <cstdint>
#include <string_view>

namespace tavrel::onaccess {

// engineVirusType 7 gives threatType 7 with longName and subtype, 2 gives 1, others 0.
void vg_server_virus(std::string_view path, std::string_view location, std::int32_t engineVirusType,
                     std::string_view name, std::uint32_t flags, std::int32_t actionCode,
                     std::int32_t subtype, std::string_view longName);
// The category comes from the engine result (the reason table).
void vg_server_error(std::string_view path, std::uint32_t engineResult);
// Code 1 when the flag is set, else 0.
void vg_server_fatal(bool flag);
void vg_server_sendmessage(const notification::NotificationRecord& record);

} // namespace tavrel::onaccess
