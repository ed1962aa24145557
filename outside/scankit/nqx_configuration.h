// Live lookup in the engine: ConfigureNQX gives one engine instance the machine's DNS servers and
// the customer id, machine id, server list and lookup domain of the live-lookup configuration
// file ("/Library/Tavrel Anti-Virus/com.tavrel.nqx.plist", written by the configuration
// service), or defaults when the file cannot be used; isNQXConfigured tells the engine bindings
// whether to switch live lookup ("NQXNimbrel") at all.
//
// For: the engine bindings of the on-access daemon and the engine scanning service, once per
// engine instance after its defaults.
// Not for: writing the configuration file (the configuration service does), nor the live-lookup
// switch itself, which follows the caller's settings.
//
// Threads: ConfigureNQX on any thread, one engine instance at a time; isNQXConfigured on any
// thread.
#pragma once

#include "outside/orvex/orvex_abi.h"
#include "outside/scankit/live_lookup_file.h"
#include "platform/plist/value.h"

#include <string>
#include <string_view>

namespace scankit {

// What a key missing from a usable file falls back to: the values a new file holds, and fixed
// ids for the two that a new file takes from the settings.
inline constexpr std::string_view kFallbackCustomerID = "5f1e8a2c7b3d9046e1a8c2f7d0b4e963";
inline constexpr std::string_view kFallbackMachineID = "a7c40e9b2f61d85c3e0b7a19f4d2c668";
inline constexpr std::string_view kFallbackServerList = kDefaultServerList;
inline constexpr std::string_view kFallbackTopLevelDomain = kDefaultTopLevelDomain;

// The machine's resolver configuration, the source of the DNS servers given to the engine.
inline constexpr std::string_view kResolverConfiguration = "/etc/resolv.conf";
// The engine takes at most this many DNS servers ("NQXDNSIP1" to "NQXDNSIP3").
inline constexpr int kMaxNQXDNSServers = 3;

// Writes the DNS servers (errors logged, never fatal) and then, in this order, the customer id,
// machine id, server list and domain into the engine (text options, no read-compare). An
// unusable file (missing, unreadable, not a dictionary) is logged as "cant locate NQX plist,
// reverting to defaults" and replaced by defaultNQXDictionary(); a key that is missing or not a
// text is logged as "missing setting <key>" and takes its fallback. Answers false at the first
// option the engine refuses (logged "invalid parameter: ..."), true when all four were written.
// The answer is also what isNQXConfigured reports from then on. The edition chooses the default
// customer id of a file that cannot be used.
bool ConfigureNQX(OrvexEngine* engine, ProductEdition edition);

// Writes the machine's first DNS servers, at most three, as "NQXDNSIP1" to "NQXDNSIP3"; a refused
// one is logged as "failed to set NQX option <name>" and the next is still written.
void configureNqxDnsServers(OrvexEngine* engine);

// Whether the latest ConfigureNQX of this process wrote all four options; false before any.
bool isNQXConfigured();

// The settings used when the configuration file cannot be read: generated customer and machine
// ids, the fallback server list and domain, and the lookup service's limits (timeout 250, TTL of
// the file 60, 10 sessions).
pl::Dictionary defaultNQXDictionary(ProductEdition edition);

// The edition's default customer id without dashes in lower case.
std::string GenerateCustomerID(ProductEdition edition);

// A new random id of 32 lower-case hexadecimal digits whose first digit is the (emulated) minor
// version of the operating system.
std::string GenerateMachineID();

} // namespace scankit
