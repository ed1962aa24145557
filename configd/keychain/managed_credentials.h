// The update credentials of the remote-management update configuration
// ("/Library/Caches/com.tavrel.tvk/dzrconfig.xml"), for the restore of a managed product's
// defaults: the file holds one obscured string (kbqcoder) whose clear text is an XML document;
// its "AUConfig" element for the platform "MacOSX" names the user names and passwords of the
// primary and secondary locations and their proxies.
//
// The file is read only under platform/trustedfile/trusted_file.h's rules. The document is parsed
// by libxml2 in recover mode, never from the network, with no external entity or DTD loaded and no
// entity substituted.
//
// Not for: the managed property lists (the settings group reads those).
//
// Threads: any thread.
#pragma once

#include "platform/plist/value.h"

#include <optional>
#include <string>
#include <string_view>

struct _xmlNode;

namespace tavrel {

// The file's text restored with kbqcoder ("" for text that is not a well-formed obscured
// string); nullopt for no path, a missing or refused file, or one that is not UTF-8 text.
std::optional<std::string> KbqDecryptFileToString(std::optional<std::string> path);

// Up to four entries, PrimaryServerCredentials, PrimaryServerProxyCredentials,
// SecondaryServerCredentials and SecondaryServerProxyCredentials, one per location element
// found, each a credentials dictionary of obscured strings. nullopt when the text does not parse
// or has no update configuration for the platform.
std::optional<pl::Dictionary> ExtractDzrCredentialsFromDzrXmlConfig(std::string_view xmlText);

// An element's attribute obscured with encryptString; a missing attribute gives the obscured
// empty string.
std::string GetUserName(_xmlNode* element);
std::string GetPassword(_xmlNode* element);
std::string GetProxyUserName(_xmlNode* element);
std::string GetProxyPassword(_xmlNode* element);

// The credentials of the installed update configuration; empty when there are none. The
// settings groups' managedCredentials hook.
pl::Dictionary managedUpdateCredentials();

} // namespace tavrel
