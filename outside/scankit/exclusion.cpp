/*
 * Checks the texts of path exclusions and matches paths against them, purely as text: neither
 * function looks at the file system. The matcher does not check its rule, so a rule must have
 * passed the validation before it is used.
 */
#include "outside/scankit/exclusion.h"

#include <climits>

namespace scankit {

bool QDMPathBasedExclusion::validateRule(std::string_view rule) {
    if (rule.size() < 2 || rule.size() > PATH_MAX || rule.front() != '/') {
        return false;
    }
    for (const char character : rule) {
        if (static_cast<unsigned char>(character) < 0x20 || character == 0x7f) {
            return false;
        }
    }
    // Components between the slashes; a final "/" marks a folder and leaves no empty component.
    std::string_view rest = rule.substr(1);
    if (rest.back() == '/') {
        rest.remove_suffix(1);
    }
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(slash + 1);
    }
}

bool QDMPathBasedExclusion::ruleExcludesPath(std::string_view rule, std::string_view path) {
    if (rule.empty() || rule.back() != '/') {
        return path == rule;
    }
    // Without its slash the rule "/data/" also matches the folder itself, "/data". The prefix test
    // keeps the slash, so "/database" does not match.
    const std::string_view folder = rule.substr(0, rule.size() - 1);
    return path == folder || path.starts_with(rule);
}

} // namespace scankit
