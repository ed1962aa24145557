#include "scanserver/quarantine/user_file_access.h"

#include "outside/scankit/safe_path.h"
#include "platform/posix/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace tavrel::quarantine {
namespace {

namespace safe_path = scankit::safe_path;

constexpr unsigned kRead = 4;
constexpr unsigned kSearch = 1;

// The POSIX access ACL in the kernel's extended-attribute form: a 4-byte version 2, then 8-byte
// entries {tag, permissions, id}, little-endian.
constexpr std::uint32_t kACLVersion = 2;
constexpr std::uint16_t kACLUserObject = 0x01;
constexpr std::uint16_t kACLUser = 0x02;
constexpr std::uint16_t kACLGroupObject = 0x04;
constexpr std::uint16_t kACLGroup = 0x08;
constexpr std::uint16_t kACLMask = 0x10;
constexpr std::uint16_t kACLOther = 0x20;
// Far more entries than any ACL the kernel accepts on a local file system.
constexpr std::size_t kMaximumACLBytes = 4 + 8 * 8192;

struct ACLEntry {
    std::uint16_t tag = 0;
    std::uint16_t permissions = 0;
    std::uint32_t id = 0;
};

// The access ACL of an O_PATH descriptor's file: none when it has none (or it cannot be read, in
// which case the mode decides, as it would for the kernel without ACL support). An ACL that does
// not parse answers an empty list, which grants nothing.
std::optional<std::vector<ACLEntry>> accessACL(int descriptor) {
    // O_PATH descriptors refuse fgetxattr; their /proc name reaches the same file.
    const std::string name = "/proc/self/fd/" + std::to_string(descriptor);
    std::vector<char> bytes(kMaximumACLBytes);
    const ssize_t size =
        ::getxattr(name.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
    if (size < 0) {
        return std::nullopt;
    }
    std::vector<ACLEntry> entries;
    std::uint32_t version = 0;
    if (size < 4 || (size - 4) % 8 != 0) {
        return entries;
    }
    std::memcpy(&version, bytes.data(), 4);
    if (version != kACLVersion) {
        return entries;
    }
    for (ssize_t at = 4; at < size; at += 8) {
        ACLEntry entry;
        std::memcpy(&entry.tag, bytes.data() + at, 2);
        std::memcpy(&entry.permissions, bytes.data() + at + 2, 2);
        std::memcpy(&entry.id, bytes.data() + at + 4, 4);
        entries.push_back(entry);
    }
    return entries;
}

bool inGroups(gid_t group, const process::Identity& user) {
    return group == user.gid ||
           std::find(user.groups.begin(), user.groups.end(), group) != user.groups.end();
}

// The POSIX.1e access check: the owner entry, else a named user's (masked), else the groups'
// (masked, any matching group entry that grants), else the others'.
bool aclGrants(const std::vector<ACLEntry>& entries, const struct stat& status,
               const process::Identity& user, unsigned wanted) {
    unsigned mask = 7;
    for (const ACLEntry& entry : entries) {
        if (entry.tag == kACLMask) {
            mask = entry.permissions;
        }
    }
    const auto grants = [&](unsigned permissions) { return (permissions & wanted) == wanted; };
    for (const ACLEntry& entry : entries) {
        if (entry.tag == kACLUserObject && status.st_uid == user.uid) {
            return grants(entry.permissions);
        }
    }
    for (const ACLEntry& entry : entries) {
        if (entry.tag == kACLUser && entry.id == user.uid) {
            return grants(entry.permissions & mask);
        }
    }
    bool groupMatched = false;
    for (const ACLEntry& entry : entries) {
        const bool matches = (entry.tag == kACLGroupObject && inGroups(status.st_gid, user)) ||
                             (entry.tag == kACLGroup && inGroups(entry.id, user));
        if (!matches) {
            continue;
        }
        groupMatched = true;
        if (grants(entry.permissions & mask)) {
            return true;
        }
    }
    if (groupMatched) {
        return false;
    }
    for (const ACLEntry& entry : entries) {
        if (entry.tag == kACLOther) {
            return grants(entry.permissions);
        }
    }
    return false;
}

bool modeGrants(const struct stat& status, const process::Identity& user, unsigned wanted) {
    unsigned permissions = status.st_mode & 07;
    if (status.st_uid == user.uid) {
        permissions = (status.st_mode >> 6) & 07;
    } else if (inGroups(status.st_gid, user)) {
        permissions = (status.st_mode >> 3) & 07;
    }
    return (permissions & wanted) == wanted;
}

bool userMay(int descriptor, const struct stat& status, const process::Identity& user,
             unsigned wanted) {
    if (user.uid == 0) {
        return true;
    }
    if (const auto entries = accessACL(descriptor)) {
        return aclGrants(*entries, status, user, wanted);
    }
    return modeGrants(status, user, wanted);
}

// The regular file at the path as an O_PATH descriptor with its status, every folder on the way
// admitted by `mayEnter`; none otherwise.
std::optional<std::pair<UniqueFd, struct stat>>
openRegularFile(const std::string& path, const safe_path::FolderCheck& mayEnter) {
    UniqueFd file = safe_path::openWithoutLinks(path, mayEnter);
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return std::make_pair(std::move(file), status);
}

} // namespace

process::Identity identityOfUser(uid_t uid, gid_t gid) {
    if (auto identity = process::lookupIdentity(uid, gid)) {
        return std::move(*identity);
    }
    return process::Identity{uid, gid, {gid}};
}

bool userMayReadFile(const std::string& path, const process::Identity& user) {
    const auto file = openRegularFile(path, [&](int folder, const struct stat& status) {
        return userMay(folder, status, user, kSearch);
    });
    return file && userMay(file->first.get(), file->second, user, kRead);
}

bool fileIsOwnedBy(const std::string& path, uid_t uid) {
    const auto file = openRegularFile(path, {});
    return file && file->second.st_uid == uid;
}

} // namespace tavrel::quarantine
