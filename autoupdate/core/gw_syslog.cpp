#include "autoupdate/core/gw_syslog.h"

namespace tavrel::autoupdate {

const log::Client& gw_syslog_client() {
    static const log::Client client("com.tavrel.autoupdate", "com.tavrel.autoupdate",
                                    log::Options::None);
    return client;
}

void gw_syslog(log::Level level, std::string_view text) {
    gw_syslog_client().log(level, text);
}

} // namespace tavrel::autoupdate
