// QDMScanItem and QDMScanScope: the paths a scan covers, each enabled or not.
//
// Declared only: the behaviour comes with the scan server; nothing here is built yet, and no
// source file defines these members.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace scankit {

class QDMScanItem {
  public:
    static std::shared_ptr<QDMScanItem> scanItemWithPathEnabled(const std::string& path,
                                                                bool enabled);

    const std::string& path() const;
    bool isEnabled() const;
};

class QDMScanScope {
  public:
    std::size_t countOfScanItems() const;
    void insertObjectInScanItemsAtIndex(std::shared_ptr<QDMScanItem> item, std::size_t index);
    const std::vector<std::shared_ptr<QDMScanItem>>& scanItems() const;
    bool isAllLocalVolumes() const;
    bool isTransient() const;
    std::vector<std::string> arrayWithAllScanPaths() const;
};

} // namespace scankit
