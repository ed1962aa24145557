// How Hatchway reaches a share: finds a mounted volume of it that may be reused, or mounts it on
// an empty folder. Two backends:
// - cifs: the kernel's SMB client through mount(2). The password travels in the mount data only,
//   never on a command line or in an environment.
// - bind: shares listed in the root-owned share map (paths::kShareMap) are local folders,
//   bind-mounted when the request's user and password are the entry's (tests and the demo, which
//   cannot count on the cifs module or an SMB server).
// A volume is reused only when it is provably the same share: a cifs mount whose source is the
// same "//host/share", or the map's own bind mount of the entry. A volume that merely carries the
// share's name (another server's, a user's FUSE mount) never is.
// Not for: the request and reply (hatchway.h), the mount point's life (hatchway.cpp).
// Threads: one request per process; no state beyond the loaded map.
#pragma once

#include "platform/kernel/linux/mount_table.h"
#include "platform/plist/value.h"
#include "tools/Hatchway/share_url.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::hatchway {

// One share of the map.
struct ShareMapEntry {
    std::string folder;   // the local folder that stands for the share
    std::string user;     // expected user name, without workgroup ("guest" for guests)
    std::string password; // expected password
    std::optional<std::uint32_t> result; // answered instead of mounting, when set
};

// The share map: keys "//host/share", compared ignoring case.
class ShareMap {
  public:
    // The map at paths::kShareMap; empty when it is missing or not trusted.
    static ShareMap load();
    // From a dictionary (tests); malformed entries are left out.
    static ShareMap fromDictionary(const pl::Dictionary& dictionary);

    // Whether the map stands for this server: then it answers for all its shares.
    bool servesHost(std::string_view host) const;
    const ShareMapEntry* find(std::string_view host, std::string_view share) const;

  private:
    struct Keyed {
        std::string host;
        std::string share;
        ShareMapEntry entry;
    };
    std::vector<Keyed> entries_;
};

class MountBackend {
  public:
    virtual ~MountBackend() = default;
    // The mount root of a mounted volume of this share that may be reused, from the mount table.
    virtual std::optional<std::string>
    findMounted(const std::vector<kernel::host::MountEntry>& mounts) const = 0;
    // Mounts the share on the empty folder `point`: kSuccess or the result to answer.
    virtual std::uint32_t mount(const std::string& point) const = 0;
};

// The backend for an smb request: the map's when it serves the request's server, cifs otherwise.
std::unique_ptr<MountBackend> backendFor(const ShareRequest& request, const ShareMap& map);

// The result for a mount(2) errno.
std::uint32_t resultForMountError(int error);

// The cifs mount data for a request whose server resolved to `address`; none when the user name,
// workgroup, server or share holds a ",", which the kernel would read as the start of another
// option (only the password's commas can be escaped, by doubling them).
std::optional<std::string> cifsMountOptions(const ShareRequest& request,
                                            const std::string& address);

} // namespace tavrel::hatchway
