/*
 * Keeps the process's language preference behind one mutex: setting it replaces the whole list,
 * and reading returns a copy that the caller can use without the lock.
 */
#include "scanserver/alertmail/preferred_localization.h"

#include <mutex>

namespace tavrel {
namespace {

std::mutex gPreferenceMutex; // guards gPreferredLocalizations
std::vector<std::string> gPreferredLocalizations;

} // namespace

void nsrunloop_set_language(std::string_view language) {
    std::lock_guard lock(gPreferenceMutex);
    gPreferredLocalizations.clear();
    if (!language.empty()) {
        gPreferredLocalizations.emplace_back(language);
    }
}

std::vector<std::string> preferredLocalizations() {
    std::lock_guard lock(gPreferenceMutex);
    return gPreferredLocalizations;
}

} // namespace tavrel
