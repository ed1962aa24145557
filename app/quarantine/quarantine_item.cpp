/*
 * Keeps one threat dictionary from the server and derives the texts of its table row from it.
 * setValuesDictionary replaces the whole dictionary and refreshes the cached identifier and
 * detection date; the other threat values are read from values_ at each call, so an update shows
 * at the next read. The action texts test the threat's states in a fixed order in which the first
 * match wins, so a new state must be placed with care in both the short and the detailed form.
 */
#include "app/quarantine/quarantine_item.h"

#include "desktop/common/text_lookup.h"
#include "outside/scankit/threat_functions.h"
#include "outside/scankit/threat_keys.h"

namespace tavrel::app {

namespace kit = scankit;

std::optional<std::uint64_t> threatIdentifierOf(const pl::Dictionary& threat) {
    const auto found = threat.find(QDMThreatId);
    // An identifier of another type counts as none. The optional keeps "none" apart from a real 0,
    // a difference that threatID_ loses by falling back to 0.
    return found == threat.end() ? std::nullopt : found->second.ifUnsigned();
}

void QDMQuarantineItem::setValuesDictionary(pl::Dictionary values) {
    affinity_.check();
    values_ = std::move(values);
    threatID_ = threatIdentifierOf(values_).value_or(0);
    const auto found = values_.find(kit::QDMThreatDateDetected);
    const auto date = found == values_.end() ? std::nullopt : found->second.ifDate();
    // A new dictionary without a usable date clears the old one, so a date never outlives the
    // values it came from.
    dateDetected_ = date ? std::optional<double>(date->unixTime()) : std::nullopt;
}

bool QDMQuarantineItem::flag(std::string_view key) const {
    affinity_.check();
    const auto found = values_.find(key);
    return found != values_.end() && found->second.boolOr(false);
}

std::int64_t QDMQuarantineItem::threatClass() const {
    affinity_.check();
    const auto found = values_.find(kit::QDMThreatClass);
    return found == values_.end() ? 0 : found->second.integerOr(0);
}

std::string QDMQuarantineItem::filename() const {
    affinity_.check();
    // The name comes from the first path only: "/Users/a/x.zip" gives "x.zip", and with a second
    // component "x.zip, ...". A path without a slash is used whole.
    const auto paths = kit::ThreatComponentFilePaths(values_);
    if (paths.empty()) {
        return "...";
    }
    const std::string& first = paths.front();
    const std::size_t slash = first.rfind('/');
    std::string name = slash == std::string::npos ? first : first.substr(slash + 1);
    return paths.size() > 1 ? localizedFormat("%@, ...", name) : name;
}

std::string QDMQuarantineItem::primaryComponentPath() const {
    affinity_.check();
    const auto paths = kit::ThreatComponentFilePaths(values_);
    // The "..." stands for a threat without components, so the result is text to show and not
    // necessarily a path.
    return paths.empty() ? std::string("...") : paths.front();
}

std::string QDMQuarantineItem::threatName() const {
    affinity_.check();
    const auto found = values_.find(kit::QDMThreatName);
    return found == values_.end() ? std::string() : found->second.stringOr("");
}

bool QDMQuarantineItem::isCleanupable() const {
    affinity_.check();
    return kit::ThreatIsCleanupable(values_);
}

bool QDMQuarantineItem::didCleanupFail() const {
    affinity_.check();
    return kit::ThreatFailedAutomaticCleanup(values_);
}

std::string QDMQuarantineItem::actionAvailable() const {
    affinity_.check();
    // The order decides when several states hold: a threat that needs both manual cleanup and a
    // restart reads as manual cleanup, or as failed if the automatic one did.
    if (threatClass() == kit::QDMThreatClassControlledApplication) {
        return localizedString("Controlled Application");
    }
    if (flag(kit::QDMThreatIsManualCleanupRequired)) {
        return localizedString(didCleanupFail() ? "Cleanup Failed" : "Manual Cleanup");
    }
    if (flag(kit::QDMThreatIsRebootRequired)) {
        return localizedString("Restart required");
    }
    if (flag(kit::QDMThreatIsFullScanRequired)) {
        return localizedString("Full scan");
    }
    if (!isCleanupable()) {
        return localizedString("Manual Cleanup");
    }
    // The running state is looked at last, so it shows only for a threat that none of the states
    // above claimed.
    return localizedString(cleanupRunning_ ? "Cleanup in progress" : "Cleanup");
}

std::string QDMQuarantineItem::manualCleanupText() const {
    // Partial cleanup is tested before failure because its text says more: some components are
    // already gone.
    if (kit::ThreatHasBeenPartiallyCleanedUp(values_)) {
        return localizedString("The threat was only partially cleaned up, the remaining "
                               "components require manual cleanup.");
    }
    if (didCleanupFail()) {
        return localizedString("Automatic cleanup was not successful, manual cleanup is required.");
    }
    return localizedString("You must clean up the selected threat manually.");
}

std::string QDMQuarantineItem::detailedActionAvailable() const {
    affinity_.check();
    if (threatClass() == kit::QDMThreatClassControlledApplication) {
        return localizedString("This is a Controlled Application, no action is required.");
    }
    if (flag(kit::QDMThreatIsManualCleanupRequired)) {
        return manualCleanupText();
    }
    // This state has no counterpart in actionAvailable. It stands before the restart and full scan
    // texts, so a threat that also needs one of those is first described as needing
    // authentication.
    if (kit::ThreatRequiresAuthenticatedCleanup(values_)) {
        return localizedString("The threat could not be cleaned up without authentication. It "
                               "can be cleaned up if you authenticate as an administrator.");
    }
    if (flag(kit::QDMThreatIsRebootRequired)) {
        return localizedString(
            "You must restart your computer to complete clean up of this threat");
    }
    if (flag(kit::QDMThreatIsFullScanRequired)) {
        return localizedString("You must scan local drives to complete cleanup of this threat.");
    }
    // Reached without the manual flag, but a threat that cannot be cleaned up automatically gets
    // the same explanation.
    if (!isCleanupable()) {
        return manualCleanupText();
    }
    // The misspelling is the text's key in every language table.
    return localizedString(kit::ThreatHasBeenMoved(values_)
                               ? "Threat moved to quarantine folder, cleanup avaliable."
                               : "The selected threat can be cleaned up.");
}

} // namespace tavrel::app
