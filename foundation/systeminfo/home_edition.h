// Whether the installed product is the home edition, as the installed-product description
// ("/Library/Tavrel Anti-Virus/dzr.plist", written by the installation) says.
//
// Not for: other facts of that file (the configuration service reads "WarehouseTag" itself).
#pragma once

#include <string_view>

namespace tavrel {

// The home edition's product GUID in the description's "GUIDs" array.
inline constexpr std::string_view kHomeEditionProductGuid =
    "{3E61D0A9-7B42-4C15-9F2A-8D04E7B3C612}";

// True when the description's "GUIDs" array holds kHomeEditionProductGuid; false when the file,
// the key or the GUID is missing, or the file cannot be read.
bool isHomeEdition();

} // namespace tavrel
