// kbqcoder: obscured credential strings, the form in which update-server and proxy user names and
// passwords travel between the suite's processes and are stored in settings and management files.
//
// A string is the base64 text of a big-endian 16-bit count n of UTF-16 code units, followed by
// the n units big-endian, zero-padded to a multiple of 8 bytes and enciphered with kbq one
// 8-byte block at a time (no chaining).
//
// This is obfuscation, not protection: anybody holding the suite's programs holds the key, and
// the cipher is home-made. It keeps credentials from being read at a glance, nothing more.
//
// The key is a parameter. Its default is the built-in KBQKey unless the common preferences
// ("/Library/Preferences/com.tavrel.kvq.plist" under TAVREL_ROOT) hold an 8-character string
// under "CredentialObscuringKey"; every program of an installation must then see the same value.
//
// Not for: keeping secrets (see platform/security for the keychain).
#pragma once

#include "foundation/crypto/kbq.h"

#include <string>
#include <string_view>

namespace tavrel {

// The built-in key, used by every program of the suite unless the preference overrides it.
inline constexpr kbq_key KBQKey = {'Q', 'W', '2', '1', '4', 'M', 'N', 'X'};
inline constexpr std::string_view kCredentialObscuringKeyPreference = "CredentialObscuringKey";

// Credentials of this many UTF-16 code units or more are not obscured.
inline constexpr std::size_t kMaxCredentialUnits = 1016;

// The preference's value when it is a string of exactly 8 bytes, else KBQKey. Read on each call.
kbq_key defaultCredentialKey();

// The obscured credential string of the UTF-8 text (invalid UTF-8 sequences become U+FFFD);
// "" when the text has kMaxCredentialUnits UTF-16 code units or more.
std::string encryptString(std::string_view text, const kbq_key& key = defaultCredentialKey());

// The credential as UTF-8 (unpaired surrogates become U+FFFD); "" for text that does not hold a
// consistent obscured credential string, in particular one whose count claims more units than
// the decoded bytes hold.
std::string decryptString(std::string_view text, const kbq_key& key = defaultCredentialKey());

} // namespace tavrel
