// QDMScanConfiguration: the options of one scan (scan_keys.h: scan type, archives, controlled
// applications, automatic disinfection, what to do with infected files), as the executors read
// them. Values of the wrong type read as absent.
//
// Threads: a configuration is used by one thread at a time; an executor copies the options when
// it starts, so a running scan never reads a configuration another thread edits.
#pragma once

#include "outside/scankit/exclusion.h"
#include "platform/plist/value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace scankit {

class QDMScanConfiguration {
  public:
    QDMScanConfiguration() = default;
    explicit QDMScanConfiguration(pl::Dictionary options) : options_(std::move(options)) {}

    // The options of a configuration made without any: archives are scanned.
    static pl::Dictionary defaultConfigOptions();
    static std::shared_ptr<QDMScanConfiguration> defaultConfiguration();

    const pl::Dictionary& configOptions() const { return options_; }
    void setConfigOptions(pl::Dictionary options) { options_ = std::move(options); }

    // QDMScanType; QDMScanTypeOnDemand when absent.
    std::int64_t scanType() const;
    bool scanArchives() const;
    bool scanControlledApplications() const;
    bool autoDisinfect() const;
    // QDMScanInfectedFileKey: infected files are moved or deleted (QDMScanInfectedFileActionKey).
    bool handlesInfectedFiles() const;
    std::uint32_t infectedFileAction() const;
    std::string infectedFolder() const;
    // The scan may change files: it disinfects, moves or deletes.
    bool isDestructive() const { return autoDisinfect() || handlesInfectedFiles(); }

    // Engine options by name (QDMScanOrvexOptionsKey), such as "FullSkorl"; null when unset.
    pl::Value orvexValueForKey(std::string_view key) const;
    void setOrvexValueForKey(pl::Value value, std::string_view key);

    // Exclusions, in stored order. Stored entries that are not texts are left out; texts that
    // validateRule refuses are kept (an editor shows them) but exclude nothing.
    std::vector<QDMExclusionItem> exclusionItems() const;
    std::size_t countOfExclusionItems() const { return exclusionItems().size(); }
    // An index past the end appends.
    void insertExclusionItemsFromArray(const std::vector<QDMExclusionItem>& items,
                                       std::size_t index);
    void removeExclusionItemAtIndex(std::size_t index);
    void setExclusionItems(const std::vector<QDMExclusionItem>& items);
    // The exclusions that validateRule accepts: what a scan honours.
    std::vector<std::string> validExclusionRules() const;

  private:
    bool flag(std::string_view key) const;

    pl::Dictionary options_ = defaultConfigOptions();
};

} // namespace scankit
