// Fuzzes the answer parser with arbitrary answer texts (up to the 64 characters a check gives,
// and beyond), for both query types and a success and a failure code: it never crashes, every
// value is a string but NQXQueryType's, the return code is "0" whenever an answer was parsed,
// and the risk level of a 'd' answer is "h". The parser's log lines go to standard error: run
// with -close_fd_mask=2.

#include "clients/livelookup/nqx_protocol.h"
#include "livelookup/daemon/nqx_answer.h"

#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    for (const std::int32_t type : {tavrel::kNqxQueryTypeUrl, tavrel::kNqxQueryTypeIp}) {
        for (const int code : {0, 21}) {
            const pl::Dictionary result = tavrel::lookupResultDictionary(type, answer, code);
            for (const auto& [key, value] : result) {
                require(key == tavrel::kNQXQueryType ? value.ifInteger().has_value()
                                                     : value.ifString() != nullptr);
            }
            require(result.at(tavrel::kNqxReturnCode).stringOr("") ==
                    (answer.empty() ? std::to_string(code) : "0"));
            if (!answer.empty() && answer[0] == 'd' && result.count(tavrel::kNqxRiskLevel) != 0) {
                require(result.at(tavrel::kNqxRiskLevel).stringOr("") == "h");
            }
        }
    }
    return 0;
}
