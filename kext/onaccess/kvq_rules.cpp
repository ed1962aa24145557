/*
 * Decides from the path alone, plus the uid for some built-in rules, whether a rule covers an
 * access. kvq_builtin_rule_match runs a fixed table in order through kvq_rule_match, which also
 * takes a single rule from a caller. The matcher cuts the rule at its stars, finds the pieces from
 * left to right in the path, and lets the rule's last characters decide about any path text left
 * over. No state is kept between calls.
 */
#include "kext/onaccess/kvq_rules.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tavrel::kvq {
namespace {

enum class Applies { EveryProcess, RootOnly };

struct BuiltinRule {
    std::string_view text;
    Applies applies;
};

// Caches of our own, and the system's version, backup and swap stores, which only the system
// (as root) opens in bulk.
constexpr BuiltinRule kBuiltinRules[] = {
    {"/Library/Caches/com.tavrel.dzr/", Applies::EveryProcess},
    {"/.DocumentRevisions-V100/PerUID/", Applies::RootOnly},
    {"/Volumes/*/.DocumentRevisions-V100/PerUID/", Applies::RootOnly},
    {"/.MobileBackups/", Applies::RootOnly},
    {"/Volumes/*/.MobileBackups/", Applies::RootOnly},
    {"/private/var/vm/", Applies::RootOnly},
};

std::vector<std::string_view> splitAtStars(std::string_view text) {
    std::vector<std::string_view> segments;
    for (;;) {
        const std::size_t star = text.find('*');
        segments.push_back(text.substr(0, star));
        if (star == std::string_view::npos) {
            return segments;
        }
        text.remove_prefix(star + 1);
    }
}

} // namespace

bool kvq_rule_match(std::string_view path, std::string_view rule, std::size_t length) {
    if (length == 0) {
        return false;
    }
    std::string text(length, '\0');
    std::copy_n(rule.begin(), std::min(length, rule.size()), text.begin());
    // Stops at the first NUL, so padding is not searched for, while `text` keeps it for the final
    // switch: "/tmp/" with length 8 matches "/tmp/" but not "/tmp/x".
    std::string_view copy(text.c_str());
    const bool hasSlash = copy.find('/') != std::string_view::npos;
    // The second '/' is a marker, not path text; the switch below reads it from `text`.
    if (copy.size() >= 2 && copy.ends_with("//")) {
        copy.remove_suffix(1);
    }
    const std::vector<std::string_view> segments = splitAtStars(copy);
    const bool anchored = text[0] == '/';

    std::size_t cursor = 0;
    bool first = true;
    for (;;) {
        for (std::string_view segment : segments) {
            if (cursor >= path.size()) {
                break;
            }
            if (segment.empty()) {
                continue;
            }
            const std::size_t occurrence = path.find(segment, cursor);
            if (occurrence == std::string_view::npos) {
                return false;
            }
            if (first) {
                if (anchored && occurrence != cursor) {
                    return false;
                }
                first = false;
            } else if (occurrence > cursor && path[occurrence - 1] == '/') {
                // The text a star stands for may not end in '/': "/a*b" matches "/a/xb" but not
                // "/a/b".
                return false;
            }
            cursor = occurrence + segment.size();
        }
        // A rule without any '/' names a component: every later component must match it too.
        if (hasSlash) {
            break;
        }
        const std::size_t slash = path.find('/', cursor);
        if (slash == std::string_view::npos) {
            break;
        }
        cursor = slash + 1;
        first = false;
    }

    const std::string_view rest = path.substr(std::min(cursor, path.size()));
    if (rest.empty()) {
        return true;
    }
    const bool restHasSlash = rest.find('/') != std::string_view::npos;
    // Path text remains, so the rule's ending decides: "/a//" takes "/a/b" but not "/a/b/c", while
    // "/a/" takes both.
    switch (text[length - 1]) {
    case '/':
        if (length >= 2 && text[length - 2] == '/') {
            return !restHasSlash;
        }
        return true;
    case '*':
        return !restHasSlash;
    default:
        return false;
    }
}

bool kvq_builtin_rule_match(std::string_view path, const kernel::Credential& credential) {
    for (const BuiltinRule& rule : kBuiltinRules) {
        // The uid only for a path that matches: reading it may cost the host a file read.
        if (kvq_rule_match(path, rule.text, rule.text.size()) &&
            (rule.applies == Applies::EveryProcess || credential.uid() == 0)) {
            return true;
        }
    }
    return false;
}

} // namespace tavrel::kvq
