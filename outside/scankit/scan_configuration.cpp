/*
 * Reads and edits scan options held in one property list dictionary. The getters look a key up on
 * every call and fall back to a default when it is absent or has the wrong type, so nothing is
 * cached and setConfigOptions takes effect at once. The exclusion editors read the stored array
 * into a list, change the list and write it back whole.
 */
#include "outside/scankit/scan_configuration.h"

#include "outside/scankit/scan_keys.h"

#include <algorithm>

namespace scankit {

// Options passed to the constructor or setConfigOptions replace this dictionary and are not merged
// with it. Archive scanning is therefore off when a supplied dictionary lacks the key.
pl::Dictionary QDMScanConfiguration::defaultConfigOptions() {
    return pl::Dictionary{{std::string(QDMScanArchivesKey), true}};
}

std::shared_ptr<QDMScanConfiguration> QDMScanConfiguration::defaultConfiguration() {
    return std::make_shared<QDMScanConfiguration>();
}

bool QDMScanConfiguration::flag(std::string_view key) const {
    const auto found = options_.find(key);
    return found != options_.end() && found->second.boolOr(false);
}

// A stored integer is returned as it is, with no check that it is a known scan type.
std::int64_t QDMScanConfiguration::scanType() const {
    const auto found = options_.find(QDMScanType);
    return found == options_.end() ? QDMScanTypeOnDemand
                                   : found->second.integerOr(QDMScanTypeOnDemand);
}

bool QDMScanConfiguration::scanArchives() const {
    return flag(QDMScanArchivesKey);
}

bool QDMScanConfiguration::scanControlledApplications() const {
    return flag(QDMScanControlledApplicationsKey);
}

bool QDMScanConfiguration::autoDisinfect() const {
    return flag(QDMScanAutoDisinfectKey);
}

bool QDMScanConfiguration::handlesInfectedFiles() const {
    return flag(QDMScanInfectedFileKey);
}

// Returns a copy, so changing the result does not change the options.
pl::Value QDMScanConfiguration::orvexValueForKey(std::string_view key) const {
    const auto found = options_.find(QDMScanOrvexOptionsKey);
    if (found == options_.end()) {
        return {};
    }
    const pl::Value* value = found->second.find(key);
    return value != nullptr ? *value : pl::Value();
}

void QDMScanConfiguration::setOrvexValueForKey(pl::Value value, std::string_view key) {
    // The index operator adds an empty entry when the key is absent. That entry, or a stored value
    // of another type, is then replaced by an empty dictionary, and the old value is lost.
    pl::Value& engine = options_[std::string(QDMScanOrvexOptionsKey)];
    if (!engine.isDictionary()) {
        engine = pl::Dictionary{};
    }
    engine.set(key, std::move(value));
}

std::uint32_t QDMScanConfiguration::infectedFileAction() const {
    const auto found = options_.find(QDMScanInfectedFileActionKey);
    if (found == options_.end()) {
        return QDMScanInfectedFileActionMove;
    }
    // Deleting needs an exact match. Any other number or type reads as move, so a damaged option
    // cannot cause files to be deleted.
    return found->second.integerOr(QDMScanInfectedFileActionMove) == QDMScanInfectedFileActionDelete
               ? QDMScanInfectedFileActionDelete
               : QDMScanInfectedFileActionMove;
}

std::string QDMScanConfiguration::infectedFolder() const {
    const auto found = options_.find(QDMScanInfectedFolderKey);
    return found == options_.end() ? std::string() : found->second.stringOr("");
}

// Positions in this list are the indexes the editors take. With stored values "/a", 7, "/b", the
// item "/b" has index 1, not 2.
std::vector<QDMExclusionItem> QDMScanConfiguration::exclusionItems() const {
    std::vector<QDMExclusionItem> items;
    const auto found = options_.find(QDMScanExclusionsKey);
    if (found == options_.end()) {
        return items;
    }
    if (const pl::Array* stored = found->second.ifArray()) {
        for (const pl::Value& entry : *stored) {
            if (const std::string* path = entry.ifString()) {
                items.emplace_back(*path);
            }
        }
    }
    return items;
}

void QDMScanConfiguration::setExclusionItems(const std::vector<QDMExclusionItem>& items) {
    pl::Array stored;
    for (const QDMExclusionItem& item : items) {
        stored.emplace_back(item.path());
    }
    options_[std::string(QDMScanExclusionsKey)] = std::move(stored);
}

void QDMScanConfiguration::insertExclusionItemsFromArray(const std::vector<QDMExclusionItem>& items,
                                                         std::size_t index) {
    std::vector<QDMExclusionItem> all = exclusionItems();
    // With three items, an index of 10 is cut to 3, which is the end. The write that follows also
    // drops stored entries that were not texts.
    all.insert(all.begin() + static_cast<std::ptrdiff_t>(std::min(index, all.size())),
               items.begin(), items.end());
    setExclusionItems(all);
}

void QDMScanConfiguration::removeExclusionItemAtIndex(std::size_t index) {
    std::vector<QDMExclusionItem> all = exclusionItems();
    // An index past the end leaves the options untouched, without even the rewrite.
    if (index < all.size()) {
        all.erase(all.begin() + static_cast<std::ptrdiff_t>(index));
        setExclusionItems(all);
    }
}

std::vector<std::string> QDMScanConfiguration::validExclusionRules() const {
    std::vector<std::string> rules;
    for (const QDMExclusionItem& item : exclusionItems()) {
        if (QDMPathBasedExclusion::validateRule(item.path())) {
            rules.push_back(item.path());
        }
    }
    return rules;
}

} // namespace scankit
