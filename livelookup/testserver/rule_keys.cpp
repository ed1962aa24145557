/*
 * Asks the protocol engine itself to encode a lookup and takes the resulting query name as the
 * rule key, so keys follow the engine's own encoding; the two typed helpers only fix the request
 * type.
 */
#include "livelookup/testserver/rule_keys.h"

#include "livelookup/lib/nqx2/nqx2_encode.h"

namespace testserver {

std::string ruleKeyOf(const std::string& data, const std::string& extra, std::uint32_t type) {
    nqx2_params params{};
    params.request_type = type;
    params.request_type_extended = type;
    params.request_data = data.c_str();
    params.request_data_length = static_cast<std::uint32_t>(data.size());
    // The engine gets pointers into the caller's strings, with null for an empty extra.
    params.request_data_extra = extra.empty() ? nullptr : extra.c_str();
    params.request_data_extra_length = static_cast<std::uint32_t>(extra.size());
    nqx2_encoded_query query{};
    if (nqx2_encode_data(&params, &query) != NQX2_ENUM_RETURN_TYPE_STATUS_OK) {
        return {};
    }
    return std::string(query.query_name, query.query_name_length);
}

std::string urlRuleKey(const std::string& host, const std::string& path) {
    return ruleKeyOf(host, path, 4);
}

std::string addressRuleKey(const std::string& address) {
    return ruleKeyOf(address, "", 2);
}

} // namespace testserver
