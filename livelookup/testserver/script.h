// The script of nqx-reference-server: server options, rules and faults read from an XML
// property list. Not for in-process fixtures, which set rules directly.
//
// Threads: pure function; any thread.
#pragma once

#include "livelookup/testserver/reference_server.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testserver {

struct Script {
    ServerOptions options;
    DnsFault dns_fault = DnsFault::None;
    HttpFault http_fault = HttpFault::None;
    std::map<std::string, Rule> rules;
};

std::optional<Script> parseScript(std::string_view text, std::string* error);
std::optional<DnsFault> dnsFaultNamed(std::string_view name);
std::optional<HttpFault> httpFaultNamed(std::string_view name);

} // namespace testserver
