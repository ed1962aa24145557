// Which paths the on-access extension never holds: the built-in skips (some for root only) and
// the matching of a path against one path rule. A rule is a path pattern in which '*' stands
// for any text; a trailing '/' covers the whole tree below, a trailing "//" only the entries
// directly in that folder, a trailing '*' stays within one path component; a rule that begins
// with '/' is anchored at the start of the path, and a rule without any '/' is looked for in
// each path component.
// Not for: the list of user rules and its lock (kvq_state.h).
#pragma once

#include "platform/kernel/types.h"

#include <cstddef>
#include <string_view>

namespace tavrel::kvq {

// Matches `path` against the first `length` characters of `rule` (a rule shorter than that
// counts as padded with NULs).
bool kvq_rule_match(std::string_view path, std::string_view rule, std::size_t length);

// Whether a built-in rule in force for `credential` matches `path`.
bool kvq_builtin_rule_match(std::string_view path, const kernel::Credential& credential);

} // namespace tavrel::kvq
