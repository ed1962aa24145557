// The two common settings files the scan server reads directly, without the settings service:
// the managed copy "/Library/Tavrel Anti-Virus/com.tavrel.kvq.plist" and the local file
// "/Library/Preferences/com.tavrel.kvq.plist". A file is used only when it is a regular file
// owned by root (looked at without following a link); one that exists but fails that test was
// put there by someone else and is deleted, with "Deleted preferences file "%s" because it was
// not owned by root." at error level.
//
// Not for: writing settings, or the settings service's view of the same domain.
// Threads: any; nothing is shared.
#pragma once

#include "platform/plist/value.h"

#include <optional>
#include <string_view>

namespace tavrel::mailprefs {

// Whether a file of the wrong owner or kind is deleted (the readers at reload) or only refused
// (the mail sender, which reads the local file at each mail).
enum class ForeignFile { Delete, Refuse };

// The dictionary of the settings file at a suite path (resolved under the root prefix), or
// nullopt when it is missing, refused, unreadable or not a dictionary.
std::optional<pl::Dictionary> readRootOwnedSettings(std::string_view suitePath,
                                                    ForeignFile foreign);

} // namespace tavrel::mailprefs
