// What the update log's tests share: records of a state, and the fixed time of day their entries
// show (14:05 on 07 March 2013). Test code only.
#pragma once

#include "clients/autoupdate/update_message.h"

#include <cstring>
#include <ctime>

namespace tavrel::autoupdate::logcases {

inline GWStatusRecord logRecord(std::int32_t state, std::int32_t type, std::int32_t word,
                                const char* url = "") {
    GWStatusRecord r;
    std::memset(&r, 0, sizeof r);
    r.state = state;
    r.server.type = type;
    r.information.word = word;
    std::strncpy(r.server.url, url, sizeof r.server.url - 1);
    return r;
}

inline std::tm logTime() {
    std::tm when{};
    when.tm_hour = 14;
    when.tm_min = 5;
    when.tm_mday = 7;
    when.tm_mon = 2;
    when.tm_year = 113;
    return when;
}

} // namespace tavrel::autoupdate::logcases
