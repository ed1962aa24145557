/*
 * Turns a scan's scope into the list of paths to walk. A scope either returns the paths of its
 * enabled items or, when set to all local volumes, ignores its items and asks for the machine's
 * mount points. Those come from the mount table, which is split into fields, filtered by
 * file-system type and only then unescaped. The edits to the item list tolerate indexes past the
 * end.
 */
#include "outside/scankit/scan_item.h"

#include "platform/paths/paths.h"
#include "platform/posix/bounded_read.h"

#include <algorithm>
#include <array>
#include <sstream>

namespace scankit {

namespace {

// The mount table of a machine with many containers can be long; more than this is not a
// mount table.
constexpr std::size_t kLargestMountTable = 16 * 1024 * 1024;

// Spaces, tabs, newlines and backslashes in mount points are written as \ooo.
std::string decodeMountField(std::string_view field) {
    std::string decoded;
    for (std::size_t at = 0; at < field.size(); ++at) {
        // An escape needs three octal digits after the backslash; a shorter or non-octal sequence
        // is copied unchanged, backslash included.
        if (field[at] == '\\' && at + 3 < field.size()) {
            const std::string_view digits = field.substr(at + 1, 3);
            if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(),
                                                  [](char c) { return c >= '0' && c <= '7'; })) {
                // For example, \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
                decoded.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
                                                    (digits[2] - '0')));
                // Skips the three digits; the loop's own increment steps past the backslash.
                at += 3;
                continue;
            }
        }
        decoded.push_back(field[at]);
    }
    return decoded;
}

} // namespace

std::shared_ptr<QDMScanItem> QDMScanItem::scanItemWithPathEnabled(const std::string& path,
                                                                  bool enabled) {
    return std::make_shared<QDMScanItem>(path, enabled);
}

void QDMScanScope::insertObjectInScanItemsAtIndex(std::shared_ptr<QDMScanItem> item,
                                                  std::size_t index) {
    // Clamping to the size keeps the iterator within the vector, so a large index becomes an
    // append.
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())),
                  std::move(item));
}

void QDMScanScope::removeObjectFromScanItemsAtIndex(std::size_t index) {
    if (index < items_.size()) {
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

void QDMScanScope::moveScanItemFromIndexToIndex(std::size_t from, std::size_t to) {
    if (from >= items_.size()) {
        return;
    }
    std::shared_ptr<QDMScanItem> item = std::move(items_[from]);
    // Erasing before inserting makes `to` an index into the shortened list: moving 0 to 2 in A, B,
    // C leaves B, C, then inserts A at 2, giving B, C, A.
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(from));
    insertObjectInScanItemsAtIndex(std::move(item), to);
}

std::vector<std::string> QDMScanScope::arrayWithAllScanPaths() const {
    if (allLocalVolumes_) {
        return localVolumePaths();
    }
    std::vector<std::string> paths;
    for (const auto& item : items_) {
        // Null entries can be inserted, so they are skipped here.
        if (item && item->isEnabled()) {
            paths.push_back(item->path());
        }
    }
    return paths;
}

bool isNonLocalFileSystemType(std::string_view type) {
    static constexpr std::array<std::string_view, 36> kNonLocal = {
        "nfs",       "nfs4",        "cifs",       "smb3",       "smbfs",    "ncpfs",
        "afs",       "9p",          "sshfs",      "fuse.sshfs", "davfs",    "ceph",
        "glusterfs", "lustre",      "proc",       "sysfs",      "devtmpfs", "devpts",
        "tmpfs",     "securityfs",  "cgroup",     "cgroup2",    "pstore",   "bpf",
        "debugfs",   "tracefs",     "configfs",   "fusectl",    "mqueue",   "hugetlbfs",
        "autofs",    "binfmt_misc", "rpc_pipefs", "nsfs",       "efivarfs", "overlay"};
    // Only exact names match, which is why sshfs and fuse.sshfs are both listed; an unlisted type
    // counts as local.
    return std::find(kNonLocal.begin(), kNonLocal.end(), type) != kNonLocal.end();
}

std::vector<std::string> localMountPointsFromMountTable(std::string_view text) {
    std::vector<std::string> points;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device;
        std::string mountPoint;
        std::string type;
        // Splitting on whitespace works because spaces inside a mount point are still escaped
        // here, so decoding must come later.
        if (!(fields >> device >> mountPoint >> type) || isNonLocalFileSystemType(type)) {
            continue;
        }
        std::string decoded = decodeMountField(mountPoint);
        // Keeps absolute paths only, and a mount point listed twice is returned once, at its first
        // position.
        if (!decoded.empty() && decoded.front() == '/' &&
            std::find(points.begin(), points.end(), decoded) == points.end()) {
            points.push_back(std::move(decoded));
        }
    }
    return points;
}

std::vector<std::string> localVolumePaths() {
    const std::string prefix = tavrel::paths::rootPrefix();
    if (!prefix.empty()) {
        return {prefix};
    }
    // /proc/self is itself a symbolic link, so this read has to follow links.
    const tavrel::BoundedRead table = tavrel::readRegularFile(
        "/proc/self/mounts", kLargestMountTable, tavrel::LinkPolicy::Follow);
    if (!table) {
        return {"/"};
    }
    std::vector<std::string> points = localMountPointsFromMountTable(
        std::string_view(reinterpret_cast<const char*>(table.bytes.data()), table.bytes.size()));
    // With no local mount point found, the root folder stands in, so the result is never empty.
    return points.empty() ? std::vector<std::string>{"/"} : points;
}

} // namespace scankit
