// Threat identifiers: the unsigned 64-bit hash that names a listed threat, stored with it and sent
// to clients, so the hash is part of the store and wire formats. A single-component threat is
// named by its threat name and where it was found ("%@///%@"), any other threat by its name.
//
// The hash alone collides easily (a threat in "/tmp/Aa" and the same threat in "/tmp/BB" hash
// alike), so the threat list never trusts it as a name: it walks from the hash to the id that
// holds the same identity key, or to the first free id (threat_list.h). The identity key says
// exactly what the hash stands for.
//
// Not for: deciding which ids are taken (the threat list knows its store).
// Threads: pure functions, any thread.
#pragma once

#include "platform/plist/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::quarantine {

inline constexpr std::uint64_t kThreatHashSeed = 1125899906842597ULL;

// h = h * 31 + c over the UTF-16 code units of the text (read as UTF-8; a byte that is not valid
// UTF-8 counts as U+FFFD), modulo 2^64, starting from kThreatHashSeed.
std::uint64_t hashForString(std::string_view text);

// A missing name or location is written "(null)", as the standard string formatting writes a
// missing object.
std::uint64_t identifierForThreatWithName(const std::string* name, const std::string* location);
std::uint64_t identifierForMultiComponentThreatWithName(const std::string* name);
// By the threat's QDMThreatIsSingleComponent: its name and its first component's location, or
// its name alone.
std::uint64_t identifierForThreatInfo(const pl::Dictionary& threat);

// What a threat's identifier stands for: the kind of threat, its name and, for a single-component
// threat, the place it was found at (the first component's location, else that component's
// earlier location, so that a component a rescan found gone keeps its name).
std::string threatIdentityKey(const pl::Dictionary& threat);
std::string singleComponentIdentityKey(const std::string* name, const std::string* location);

bool isSingleComponentThreat(const pl::Dictionary& threat);
// The first component's value for a component key, when it is a text.
const std::string* firstComponentString(const pl::Dictionary& threat, std::string_view key);

} // namespace tavrel::quarantine
