/*
 * One client, built on the first call, serves every later call in the process.
 */
#include "scanserver/workerpool/daemon_log.h"

namespace tavrel::scanserver {

void serverLog(log::Level level, const std::string& text) {
    static const log::Client client("TavrelAntiVirus", "daemon", log::Options::StdErr);
    client.log(level, text);
}

} // namespace tavrel::scanserver
