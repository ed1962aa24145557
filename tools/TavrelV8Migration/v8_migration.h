// TavrelV8Migration: what the installer runs as root when it replaces the previous major version.
// "v8settings" carries the old managed settings copy and the old log-file setting into the
// current common settings file; "login_items" takes the old menu-bar agent out of the global
// login items (XDG autostart entries) and stops its running copies.
//
// Every path is the suite's, under the root prefix (platform/paths). Files are replaced, never
// edited in place: the configuration daemon, which reads the same file, sees a new inode and
// reloads it.
//
// Not for: the current agent's own login item (com.tavrel.uiserver.desktop), which its package
// ships, nor anything the tool might print: it prints nothing and always exits 0.
#pragma once

#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tavrel::migration {

// The previous version's files.
inline constexpr std::string_view kOldNotificationPreferences =
    "/Library/Preferences/com.tavrel.notification.plist";
inline constexpr std::string_view kOldAgentBundle = "/Library/Tavrel Anti-Virus/TavrelUIServer.app";
// The global login items: one desktop entry each.
inline constexpr std::string_view kGlobalLoginItemsDir = "/etc/xdg/autostart";
// The current agent's own login item; never taken for the old one's.
inline constexpr std::string_view kCurrentAgentLoginItem = "com.tavrel.uiserver.desktop";

// Adds every key of the old managed copy that the current common settings lack. Nothing happens
// when either file cannot be read.
void migrateManagedSettings();
// Sets "LogFilePath" of the old notification settings in the current common settings, over any
// current value. Nothing happens when either cannot be read or the old file lacks the key.
void migrateLoggingSettings();
// Removes the login items whose program lies inside the old agent's bundle; true when it removed
// one.
bool removeOldAgentLoginItems();
// Sends SIGKILL to every process whose executable lies inside the old agent's bundle; answers
// their pids. A process elsewhere is left alone whatever its name.
std::vector<pid_t> stopOldAgents();

// The whole run for the tool's argument list (without the program name).
void run(const std::vector<std::string_view>& arguments);

} // namespace tavrel::migration
