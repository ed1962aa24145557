// Keys and defaults of the common settings that more than one program reads: the configuration
// daemon registers the defaults, the on-access daemon and the scan server read the values. One
// home, so that a key or a default cannot drift between them.
// Threads: constants; any thread.
#pragma once

#include <string_view>

namespace tavrel::commonsettings {

// What happens to a file the engine could not disinfect.
inline constexpr std::string_view kEnableDisinfectKey = "EnableDisinfect";
inline constexpr std::string_view kNonDisinfectActionKey = "NonDisinfectAction";
inline constexpr std::string_view kNonDisinfectActionNothing = "N";
inline constexpr std::string_view kNonDisinfectActionDelete = "D";
inline constexpr std::string_view kNonDisinfectActionMove = "M";
// Where "M" moves the file.
inline constexpr std::string_view kNonDisinfectFolderKey = "NonDisinfectFolder";
inline constexpr std::string_view kDefaultInfectedFolder = "/Users/Shared/Infected";

// Whether on-access lines also go to the system log.
inline constexpr std::string_view kLogIntoSyslogKey = "LogIntoSyslog";

} // namespace tavrel::commonsettings
