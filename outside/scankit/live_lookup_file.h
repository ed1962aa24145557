// The live-lookup configuration file ("/Library/Tavrel Anti-Virus/com.tavrel.nqx.plist"): its
// keys, the values a new file starts with, and the product's default customer ids. The
// configuration service writes the file; the scan kit gives it to each engine instance and the
// live-lookup service reads its limits. Both sides take the names and values from here.
//
// Not for: reading or writing the file (configd/core/nqx_configuration.h writes it,
// outside/scankit/nqx_configuration.h reads it).
#pragma once

#include <cstdint>
#include <string_view>

namespace scankit {

// Keys of the file; the first four are also the engine's option names.
inline constexpr std::string_view kNQXHexIDCustomer = "NQXHexIDCustomer";
inline constexpr std::string_view kNQXHexIDMachine = "NQXHexIDMachine";
inline constexpr std::string_view kNQXServerList = "NQXServerList";
inline constexpr std::string_view kNQXTopLevelDomain = "NQXTopLevelDomain";
// Kept in the file for the lookup service; never given to the engine.
inline constexpr std::string_view kNQXTimeout = "NQXTimeout";
inline constexpr std::string_view kNQXTTLFile = "NQXTTLFile";
inline constexpr std::string_view kNQXMaxSessions = "NQXMaxSessions";

// What a new file holds besides the two ids. The domain is a placeholder under the reserved
// ".invalid" domain, which never resolves, until the installation puts the lookup service's
// domain into the file.
inline constexpr std::string_view kDefaultServerList = "00010203";
inline constexpr std::string_view kDefaultTopLevelDomain = "nqx.invalid";
inline constexpr std::uint16_t kDefaultTimeout = 250;
inline constexpr std::uint16_t kDefaultTTLFile = 60;
inline constexpr std::uint16_t kDefaultMaxSessions = 10;

// The product's default customer ids, one per edition, as the installation registers them.
enum class ProductEdition { Home, Business };
inline constexpr std::string_view kHomeEditionCustomerID = "5B7E19F0-3C2D-4F61-A0B7-6D2E8C1F4A3B";
inline constexpr std::string_view kBusinessEditionCustomerID =
    "C4D2A7E1-9B3F-4C08-8E5A-1F6B2D907E34";

constexpr std::string_view defaultCustomerID(ProductEdition edition) {
    return edition == ProductEdition::Home ? kHomeEditionCustomerID : kBusinessEditionCustomerID;
}

} // namespace scankit
