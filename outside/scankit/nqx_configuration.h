// Live lookup in the engine: ConfigureNQX gives one engine instance the machine's DNS servers and
// the customer id, machine id, server list and lookup domain of the live-lookup configuration
// file ("/Library/Tavrel Anti-Virus/com.tavrel.nqx.plist", written by the configuration
// service), or defaults when the file cannot be used; isNQXConfigured tells the engine bindings
// whether to switch live lookup ("NQXNimbrel") at all.
//
// For: the engine bindings of the on-access daemon, once per engine instance after its defaults.
// Not for: writing the configuration file (the configuration service does), nor the live-lookup
// switch itself, which follows the caller's settings.
//
// Threads: ConfigureNQX on any thread, one engine instance at a time; isNQXConfigured on any
// thread.
#pragma once

#include "outside/orvex/orvex_abi.h"
#include "platform/plist/value.h"

#include <string>
#include <string_view>

namespace scankit {

// Keys of the configuration file; the same names are the engine's options.
inline constexpr std::string_view kNQXHexIDCustomer = "NQXHexIDCustomer";
inline constexpr std::string_view kNQXHexIDMachine = "NQXHexIDMachine";
inline constexpr std::string_view kNQXServerList = "NQXServerList";
inline constexpr std::string_view kNQXTopLevelDomain = "NQXTopLevelDomain";
// Kept in the file for the lookup service; never given to the engine.
inline constexpr std::string_view kNQXTimeout = "NQXTimeout";
inline constexpr std::string_view kNQXTTLFile = "NQXTTLFile";
inline constexpr std::string_view kNQXMaxSessions = "NQXMaxSessions";

// What a key missing from a usable file falls back to. The domain is a placeholder under the
// reserved ".invalid" domain, which never resolves, as the configuration service writes it until
// the installation provides the lookup service's domain.
inline constexpr std::string_view kFallbackCustomerID = "5f1e8a2c7b3d9046e1a8c2f7d0b4e963";
inline constexpr std::string_view kFallbackMachineID = "a7c40e9b2f61d85c3e0b7a19f4d2c668";
inline constexpr std::string_view kFallbackServerList = "00010203";
inline constexpr std::string_view kFallbackTopLevelDomain = "nqx.invalid";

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
// The answer is also what isNQXConfigured reports from then on.
bool ConfigureNQX(OrvexEngine* engine);

// Whether the latest ConfigureNQX of this process wrote all four options; false before any.
bool isNQXConfigured();

// The settings used when the configuration file cannot be read: generated customer and machine
// ids, the fallback server list and domain, and the lookup service's limits (timeout 250, TTL of
// the file 60, 10 sessions).
pl::Dictionary defaultNQXDictionary();

// The product's default customer id without dashes in lower case: the home edition's when the
// installed product is the home edition, else the business edition's.
std::string GenerateCustomerID();

// A new random id of 32 lower-case hexadecimal digits whose first digit is the (emulated) minor
// version of the operating system.
std::string GenerateMachineID();

} // namespace scankit
