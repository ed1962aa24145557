// The process's own language preference: the one-element list of localizations that this
// process's localized resources follow, set at start from the logging language so that mails,
// subjects and the notifier's texts are in the language of the product's log texts. The
// scan server bundle's "Localizable.strings" lookups (ss_msg.h) take it when they are given no
// language of their own.
//
// Not for: the logging language itself (QDMCopySystemLoggingLanguage reads the installer's
// choice), nor other processes: the preference lives in this process only.
// Threads: any; the value is guarded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// Sets the process's preferred localizations to [language]; an empty language clears them.
void nsrunloop_set_language(std::string_view language);

// The process's preferred localizations, most preferred first; empty until set.
std::vector<std::string> preferredLocalizations();

} // namespace tavrel
