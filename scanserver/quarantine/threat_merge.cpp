/*
 * Folds a repeated report of a threat into the dictionary already listed for it. updateThreatInfo
 * changes the listed dictionary in place: top-level values first, then the components, and these
 * only when the two lists differ. mergeComponents moves the listed components into a
 * ComponentTable, lays the report's components over them by place, then sorts, limits and writes
 * back the result. The report is only read and must be a different dictionary from the listed one,
 * because values are moved out of the latter during the merge.
 */
#include "scanserver/quarantine/threat_merge.h"

#include "outside/scankit/threat_functions.h"
#include "outside/scankit/threat_keys.h"
#include "scanserver/quarantine/dictionary_access.h"
#include "scanserver/quarantine/threat_list_keys.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <unordered_map>

namespace tavrel::quarantine {
namespace {

using namespace scankit;

// A key missing from the source leaves the target's value alone, so a sparse report never blanks
// what is already listed.
void copyIfPresent(pl::Dictionary& to, const pl::Dictionary& from, std::string_view key) {
    if (const pl::Value* value = valueFor(from, key)) {
        to[std::string(key)] = *value;
    }
}

// Appends the report's non-zero action numbers; the list is made only when there is one to add,
// so that a report without actions changes nothing.
void appendInterestingThreatActions(const pl::Dictionary& from, pl::Dictionary& to) {
    // Numbers are appended without a check for duplicates: a list holding 1 that receives 0, 2, 2
    // becomes 1, 2, 2. The two dictionaries must differ, since appending to the array being
    // iterated would invalidate the loop.
    const pl::Value* actions = valueFor(from, QDMThreatActions);
    const pl::Array* list = actions != nullptr ? actions->ifArray() : nullptr;
    if (list == nullptr) {
        return;
    }
    for (const pl::Value& action : *list) {
        const std::optional<std::int64_t> number = action.ifInteger();
        if (!number || *number == 0) {
            continue;
        }
        pl::Value& target = to[std::string(QDMThreatActions)];
        if (!target.isArray()) {
            target = pl::Array{};
        }
        target.push_back(action);
    }
}

// A missing date, or a value that is not a date, yields the fallback; mergeComponents passes the
// current time, so an undated threat sorts as if detected now.
pl::Date dateDetectedOr(const pl::Dictionary& threat, const pl::Date& fallback) {
    const pl::Value* date = valueFor(threat, QDMThreatDateDetected);
    const std::optional<pl::Date> detected = date != nullptr ? date->ifDate() : std::nullopt;
    return detected.value_or(fallback);
}

// A component is known by where it is, else by where it was.
std::optional<std::string> componentKey(const pl::Dictionary& component) {
    // The order matters: the current place wins over the earlier one. A value that is not a string
    // is passed over, and with neither place the component has no key and cannot be matched.
    for (const auto key :
         {QDMThreatComponentLocationInformation, QDMThreatComponentOriginalLocation}) {
        if (const pl::Value* value = valueFor(component, key)) {
            if (const std::string* text = value->ifString()) {
                return *text;
            }
        }
    }
    return std::nullopt;
}

std::string stringOrEmpty(const pl::Dictionary& component, std::string_view key) {
    const pl::Value* value = valueFor(component, key);
    const std::string* text = value != nullptr ? value->ifString() : nullptr;
    return text != nullptr ? *text : std::string();
}

// These values are overwritten when a report names a component already in the table; its other
// values stay as listed. Actions are left out because they accumulate through
// appendInterestingThreatActions.
constexpr std::string_view kComponentUpdateKeys[] = {
    QDMThreatComponentDisinfectionResult,
    QDMThreatComponentFilePath,
    QDMThreatComponentIsDisinfectable,
    QDMThreatComponentIsSecondary,
    QDMThreatComponentLocationInformation,
    QDMThreatComponentName,
    QDMThreatComponentOriginalFilePath,
    QDMThreatComponentOriginalLocation,
    QDMThreatComponentType,
};

// The stamp is the detection date of the threat or report that last supplied the component, and is
// the first sort criterion.
struct ComponentEntry {
    pl::Dictionary component;
    pl::Date stamp;
    bool seen = false;
    // The file paths with their case folded, read once for sorting.
    std::string pathOrder;
    std::string originalPathOrder;
};

// Keeps components in insertion order with an index by key. Components without a key are stored
// but can be neither found nor removed. A second entry with the same key takes over the index,
// while the first stays in the list.
class ComponentTable {
  public:
    void add(std::optional<std::string> key, ComponentEntry entry) {
        entries_.push_back(std::move(entry));
        if (key) {
            byKey_[*key] = entries_.size() - 1;
        }
    }
    // The pointer goes into the vector, so the next add may invalidate it.
    ComponentEntry* find(const std::optional<std::string>& key) {
        if (!key) {
            return nullptr;
        }
        const auto found = byKey_.find(*key);
        return found == byKey_.end() ? nullptr : &*entries_[found->second];
    }
    void remove(const std::string& key) {
        if (const auto found = byKey_.find(key); found != byKey_.end()) {
            // The slot is emptied rather than erased, because erasing would shift later entries
            // and make the positions in byKey_ wrong.
            entries_[found->second].reset();
            byKey_.erase(found);
        }
    }
    // Moves the entries out, so the table is finished after this call.
    std::vector<ComponentEntry> take() {
        std::vector<ComponentEntry> kept;
        for (auto& entry : entries_) {
            if (entry) {
                kept.push_back(std::move(*entry));
            }
        }
        return kept;
    }

  private:
    std::vector<std::optional<ComponentEntry>> entries_;
    std::unordered_map<std::string, std::size_t> byKey_;
};

// A component that a rescan did not find again has left its place: its place becomes its
// earlier place.
void markGone(pl::Dictionary& component) {
    const std::pair<std::string_view, std::string_view> moves[] = {
        {QDMThreatComponentFilePath, QDMThreatComponentOriginalFilePath},
        {QDMThreatComponentLocationInformation, QDMThreatComponentOriginalLocation},
    };
    for (const auto& [current, earlier] : moves) {
        if (const auto found = component.find(current); found != component.end()) {
            // The iterator is used again after this possible insertion, so the dictionary type
            // must keep iterators valid when a key is added. An earlier place already recorded is
            // overwritten. As componentKey falls back to the earlier location, a component gone
            // from /a keeps the key /a and is matched if it turns up there again.
            component[std::string(earlier)] = std::move(found->second);
            component.erase(found);
        }
    }
}

const pl::Array& componentsOf(const pl::Dictionary& threat) {
    // Static, so that the reference returned for a missing or mistyped list outlives the call.
    static const pl::Array none;
    const pl::Value* value = valueFor(threat, QDMThreatComponents);
    const pl::Array* list = value != nullptr ? value->ifArray() : nullptr;
    return list != nullptr ? *list : none;
}

// File paths order case-insensitively: ASCII letters fold, other bytes compare as they are.
std::string foldCase(std::string text) {
    for (char& character : text) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which bytes above 127 can be as plain char.
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    }
    return text;
}

void mergeComponents(pl::Dictionary& listed, const pl::Dictionary& report, ReportOrigin origin,
                     const pl::Date& now) {
    ComponentTable table;
    const pl::Date listedStamp = dateDetectedOr(listed, now);
    // The listed components are replaced by the merged ones, so they move into the table.
    pl::Array listedComponents;
    if (const auto found = listed.find(QDMThreatComponents); found != listed.end()) {
        if (pl::Array* list = found->second.ifArray()) {
            listedComponents = std::move(*list);
        }
    }
    for (pl::Value& value : listedComponents) {
        if (pl::Dictionary* component = value.ifDictionary()) {
            // The key is read before the next statement moves the component away.
            std::optional<std::string> key = componentKey(*component);
            table.add(std::move(key), {std::move(*component), listedStamp, false, {}, {}});
        }
    }
    const pl::Date reportStamp = dateDetectedOr(report, now);
    for (const pl::Value& value : componentsOf(report)) {
        const pl::Dictionary* component = value.ifDictionary();
        if (component == nullptr) {
            continue;
        }
        if (const pl::Value* earlier = valueFor(*component, QDMThreatComponentOriginalLocation)) {
            if (const std::string* earlierPlace = earlier->ifString()) {
                // A component that moved replaces the entry for its former place: with /a listed,
                // a report of /b that was earlier at /a drops /a and adds /b. This must precede
                // the lookup and the add, since a component that has only an earlier place uses
                // that same place as its key and would otherwise remove itself.
                table.remove(*earlierPlace);
            }
        }
        const std::optional<std::string> key = componentKey(*component);
        ComponentEntry* entry = table.find(key);
        if (entry != nullptr) {
            for (const std::string_view updated : kComponentUpdateKeys) {
                copyIfPresent(entry->component, *component, updated);
            }
            appendInterestingThreatActions(*component, entry->component);
        } else {
            // A new component is taken whole, including values outside kComponentUpdateKeys. The
            // entry is looked up again afterwards and is still null when there is no key.
            table.add(key, {*component, reportStamp, false, {}, {}});
            entry = table.find(key);
        }
        if (entry != nullptr) {
            entry->stamp = reportStamp;
            entry->seen = true;
        }
    }
    std::vector<ComponentEntry> entries = table.take();
    for (ComponentEntry& entry : entries) {
        if (origin == ReportOrigin::Rescan && !entry.seen) {
            markGone(entry.component);
        }
        // Computed after markGone, which empties the current path. Among equal stamps, a component
        // that is gone therefore sorts before those that still have a path.
        entry.pathOrder = foldCase(stringOrEmpty(entry.component, QDMThreatComponentFilePath));
        entry.originalPathOrder =
            foldCase(stringOrEmpty(entry.component, QDMThreatComponentOriginalFilePath));
    }
    // Oldest stamp first, then current path, then earlier path; full ties keep the table's order.
    // Sorting comes before the limit, so ThreatLimitToMaxComponents works on the ordered list.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ComponentEntry& left, const ComponentEntry& right) {
                         return std::tie(left.stamp.secondsSinceReferenceDate, left.pathOrder,
                                         left.originalPathOrder) <
                                std::tie(right.stamp.secondsSinceReferenceDate, right.pathOrder,
                                         right.originalPathOrder);
                     });
    pl::Array merged;
    merged.reserve(entries.size());
    for (ComponentEntry& entry : entries) {
        merged.emplace_back(std::move(entry.component));
    }
    listed[std::string(QDMThreatComponents)] = std::move(merged);
    ThreatLimitToMaxComponents(listed);
    ThreatInvalidateSerialisation(listed);
}

} // namespace

void updateThreatInfo(pl::Dictionary& listed, const pl::Dictionary& report, ReportOrigin origin,
                      const MergeContext& context) {
    // The serialisation is copied before the components are compared, so it stays as reported if
    // they are equal, whereas a merge calls ThreatInvalidateSerialisation afterwards.
    for (const auto key : {QDMThreatIsSingleComponent, QDMThreatClass, QDMThreatIsDisinfectable,
                           QDMThreatSerialisation}) {
        copyIfPresent(listed, report, key);
    }
    appendInterestingThreatActions(report, listed);
    // These two flags are only ever raised here; a report that lacks them or says no does not
    // clear them.
    for (const auto key : {QDMThreatIsFullScanRequired, QDMThreatIsManualCleanupRequired}) {
        if (isYes(report, key)) {
            listed[std::string(key)] = true;
        }
    }
    if (isYes(report, QDMThreatIsRebootRequired)) {
        listed[std::string(QDMThreatIsRebootRequired)] = true;
    } else if (context.listedDetectedBeforeLastReboot) {
        // A reboot since the last detection has met the earlier request, so the flag drops unless
        // this report asks again. Without such a reboot the listed value stands.
        listed[std::string(QDMThreatIsRebootRequired)] = false;
    }
    // A rescan leaves the last detection date as it was. A scan report without a date removes it,
    // so that an older report's date does not pass for the latest.
    if (origin == ReportOrigin::Scan) {
        if (const pl::Value* detected = valueFor(report, QDMThreatDateDetected)) {
            listed[std::string(QDMThreatDateDetectedLast)] = *detected;
        } else {
            eraseKey(listed, QDMThreatDateDetectedLast);
        }
    }
    // The first known scan type is kept; a later report only fills a gap.
    if (valueFor(listed, QDMThreatScanType) == nullptr) {
        copyIfPresent(listed, report, QDMThreatScanType);
    }
    const pl::Value* listedComponents = valueFor(listed, QDMThreatComponents);
    const pl::Value* reportComponents = valueFor(report, QDMThreatComponents);
    // Equal pointers here mean that both lists are missing. If just one is missing the merge still
    // runs, so a rescan reporting no components marks the listed ones as gone.
    const bool sameComponents = listedComponents == reportComponents ||
                                (listedComponents != nullptr && reportComponents != nullptr &&
                                 *listedComponents == *reportComponents);
    if (!sameComponents) {
        mergeComponents(listed, report, origin, context.now);
    }
}

} // namespace tavrel::quarantine
