// The reference server's rule keys: the query name the protocol engine encodes for a lookup, the
// name under which a script's rule answers it. For tests and their fixtures.
//
//     rules[testserver::urlRuleKey("bad.example", "payload")] = "w h 0 12 1f Trojan.Web";
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace testserver {

// The query name of a lookup of this type (data and extra as the engine is given them); empty
// when the engine refuses it.
std::string ruleKeyOf(const std::string& data, const std::string& extra, std::uint32_t type);
// URL lookups with category lookups on are of type 4, their path without its first "/".
std::string urlRuleKey(const std::string& host, const std::string& path);
// IP lookups are of type 2.
std::string addressRuleKey(const std::string& address);

} // namespace testserver
