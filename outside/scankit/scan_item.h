// QDMScanItem and QDMScanScope: the paths a scan covers, each enabled or not, or all local
// volumes; a transient scope belongs to a scan that is never saved (a contextual scan).
//
// "All local volumes" are the mount points of local file systems (no network or pseudo file
// systems); under a root prefix (TAVREL_ROOT) they are the prefix alone, so tests and the demo
// never scan the machine.
//
// Threads: a scope is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace scankit {

class QDMScanItem {
  public:
    QDMScanItem(std::string path, bool enabled) : path_(std::move(path)), enabled_(enabled) {}
    static std::shared_ptr<QDMScanItem> scanItemWithPathEnabled(const std::string& path,
                                                                bool enabled);

    const std::string& path() const { return path_; }
    void setPath(std::string path) { path_ = std::move(path); }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

  private:
    std::string path_;
    bool enabled_;
};

class QDMScanScope {
  public:
    std::size_t countOfScanItems() const { return items_.size(); }
    // An index past the end appends.
    void insertObjectInScanItemsAtIndex(std::shared_ptr<QDMScanItem> item, std::size_t index);
    // An index past the end changes nothing.
    void removeObjectFromScanItemsAtIndex(std::size_t index);
    // Takes the item at `from` out and puts it back so that it ends up at `to` (past the end:
    // last). A `from` past the end changes nothing.
    void moveScanItemFromIndexToIndex(std::size_t from, std::size_t to);
    void removeAllScanItems() { items_.clear(); }
    const std::vector<std::shared_ptr<QDMScanItem>>& scanItems() const { return items_; }

    bool isAllLocalVolumes() const { return allLocalVolumes_; }
    void setAllLocalVolumes(bool all) { allLocalVolumes_ = all; }
    bool isTransient() const { return transient_; }
    void setTransient(bool transient) { transient_ = transient; }

    // The paths to scan: the local volumes, or the enabled items' paths in order.
    std::vector<std::string> arrayWithAllScanPaths() const;

  private:
    std::vector<std::shared_ptr<QDMScanItem>> items_;
    bool allLocalVolumes_ = false;
    bool transient_ = false;
};

// File-system types that are not local disks: network file systems and the kernel's pseudo file
// systems.
bool isNonLocalFileSystemType(std::string_view type);

// The mount points of local file systems listed in mount-table text (/proc/self/mounts format),
// in order, octal escapes decoded.
std::vector<std::string> localMountPointsFromMountTable(std::string_view text);

// The local volumes of this machine, or the root prefix when one is set.
std::vector<std::string> localVolumePaths();

} // namespace scankit
