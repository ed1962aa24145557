// Where the engine keeps its virus data: the container in the "VDB" folder and the data files it
// lists in the "JDF" folder, both under the product folder and resolved under the suite's root
// prefix (TAVREL_ROOT). Shared by the engine, which reads them, and the data-set builder, which
// writes them.
#pragma once

#include <string_view>

namespace orvex {

inline constexpr std::string_view kContainerFolder = "/Library/Tavrel Anti-Virus/VDB";
inline constexpr std::string_view kDataFileFolder = "/Library/Tavrel Anti-Virus/JDF";
inline constexpr std::string_view kContainerName = "orvex";
inline constexpr std::string_view kContainerExtension = ".vdb";

} // namespace orvex
