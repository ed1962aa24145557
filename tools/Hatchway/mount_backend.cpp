/*
 * Decides how an smb share is reached and turns each failed mount into a result for the reply.
 * backendFor asks the share map whether it knows the server: if so, the bind backend gets the
 * map's entry, or null for an unlisted share; otherwise the cifs backend is made. The caller tries
 * findMounted first and calls mount only when it finds nothing. Both backends keep a reference to
 * the request, and the bind one also a pointer into the map, so request and map must outlive the
 * backend.
 */
#include "tools/Hatchway/mount_backend.h"

#include "platform/paths/paths.h"
#include "platform/trustedfile/trusted_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <netdb.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace tavrel::hatchway {
namespace {

// Giving both ends makes texts of different length unequal. The casts are needed because tolower
// is undefined for a negative char.
bool mountEqualsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// "//host/share" split; none for any other form.
std::optional<std::pair<std::string_view, std::string_view>> splitShareKey(std::string_view key) {
    if (!key.starts_with("//")) {
        return std::nullopt;
    }
    key.remove_prefix(2);
    const std::size_t slash = key.find('/');
    // Both names must be there and nothing may follow the share: "//nas/docs" gives "nas" and
    // "docs", while "///docs", "//nas/" and "//nas/docs/a" give none.
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == key.size() ||
        key.find('/', slash + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{key.substr(0, slash), key.substr(slash + 1)};
}

// The map's share: a bind mount of its folder, once the credentials are the entry's.
class BindBackend final : public MountBackend {
  public:
    BindBackend(const ShareRequest& request, const ShareMapEntry* entry)
        : request_(request), entry_(entry) {}

    std::optional<std::string>
    findMounted(const std::vector<kernel::host::MountEntry>& mounts) const override {
        struct stat folder {};
        const std::string mountsFolder = paths::resolve(paths::kShareMountsDir);
        // An entry with a fixed result never reuses a volume, so the caller goes on to mount(),
        // which answers that result.
        if (entry_ == nullptr || entry_->result || stat(entry_->folder.c_str(), &folder) != 0) {
            return std::nullopt;
        }
        // Only root can mount in the mounts folder, so a mount point there that shows the
        // entry's folder is a bind mount we made of it.
        for (const kernel::host::MountEntry& mount : mounts) {
            struct stat root {};
            // The mount point must be a direct child of the mounts folder. A bind mount shows the
            // same device and inode as its source folder, so that pair identifies the entry's
            // folder whatever the mount point is called.
            if (mount.mountPoint.starts_with(mountsFolder + "/") &&
                mount.mountPoint.find('/', mountsFolder.size() + 1) == std::string::npos &&
                stat(mount.mountPoint.c_str(), &root) == 0 && root.st_dev == folder.st_dev &&
                root.st_ino == folder.st_ino) {
                return mount.mountPoint;
            }
        }
        return std::nullopt;
    }

    std::uint32_t mount(const std::string& point) const override {
        // The map serves the server but has no entry for this share. There is no fallback to cifs.
        if (entry_ == nullptr) {
            return kShareNotFound;
        }
        // Comes before the credentials check, so a fixed result is answered whatever user and
        // password were sent.
        if (entry_->result) {
            return *entry_->result;
        }
        // Compared exactly, case included. A guest request arrives as user "guest" with an empty
        // password, so an entry for guests must hold just that.
        if (request_.user != entry_->user || request_.password != entry_->password) {
            return kBadCredentials;
        }
        // An entry whose folder is gone fails here with ENOENT and is answered as kShareNotFound.
        if (::mount(entry_->folder.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return resultForMountError(errno);
        }
        return kSuccess;
    }

  private:
    const ShareRequest& request_;
    const ShareMapEntry* entry_;
};

class CifsBackend final : public MountBackend {
  public:
    explicit CifsBackend(const ShareRequest& request) : request_(request) {}

    std::optional<std::string>
    findMounted(const std::vector<kernel::host::MountEntry>& mounts) const override {
        for (const kernel::host::MountEntry& mount : mounts) {
            if (mount.type != "cifs" && mount.type != "smb3") {
                continue;
            }
            // A source with a path below the share, such as "//nas/docs/a", does not split, so a
            // mount of a subfolder is not taken for the whole share.
            const auto source = splitShareKey(mount.source);
            if (source && mountEqualsIgnoringCase(source->first, request_.host) &&
                mountEqualsIgnoringCase(source->second, request_.share)) {
                return mount.mountPoint;
            }
        }
        return std::nullopt;
    }

    std::uint32_t mount(const std::string& point) const override {
        // The mount data carries the server's numeric address, so the name is resolved here. The
        // stream hint keeps getaddrinfo from listing an address once per socket type; only the
        // first result is used.
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(request_.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
            return kServerNotFound;
        }
        char address[NI_MAXHOST] = {};
        const int named = getnameinfo(found->ai_addr, found->ai_addrlen, address, sizeof address,
                                      nullptr, 0, NI_NUMERICHOST);
        // Freed before `named` is checked, so the failure return below does not leak the list;
        // `address` already holds its own copy of the text.
        freeaddrinfo(found);
        if (named != 0) {
            return kServerNotFound;
        }
        const std::optional<std::string> options = cifsMountOptions(request_, address);
        if (!options) {
            return kBadURL;
        }
        const std::string source = "//" + request_.host + "/" + request_.share;
        // The flags make set-user-ID bits and device nodes on the server's share ineffective on
        // this system.
        if (::mount(source.c_str(), point.c_str(), "cifs", MS_NOSUID | MS_NODEV,
                    options->c_str()) != 0) {
            return resultForMountError(errno);
        }
        return kSuccess;
    }

  private:
    const ShareRequest& request_;
};

} // namespace

ShareMap ShareMap::load() {
    std::string refusal;
    // The reason for a refusal is dropped. With an empty map servesHost is false for every server,
    // so all smb requests go to cifs.
    const std::optional<pl::Dictionary> dictionary =
        readTrustedDictionary(paths::kShareMap, refusal);
    return dictionary ? fromDictionary(*dictionary) : ShareMap();
}

ShareMap ShareMap::fromDictionary(const pl::Dictionary& dictionary) {
    ShareMap map;
    for (const auto& [key, value] : dictionary) {
        const auto share = splitShareKey(key);
        const pl::Value* folder = value.find("Folder");
        // A bad entry is skipped alone and the rest still load. The folder must be absolute, as it
        // is passed to stat and mount as it stands.
        if (!share || folder == nullptr || folder->ifString() == nullptr ||
            !folder->ifString()->starts_with('/')) {
            continue;
        }
        ShareMapEntry entry;
        entry.folder = *folder->ifString();
        // A missing user stays empty, which matches no parsed smb request, because parseSmb
        // replaces an empty name with "guest".
        if (const pl::Value* user = value.find("User")) {
            entry.user = user->stringOr("");
        }
        if (const pl::Value* password = value.find("Password")) {
            entry.password = password->stringOr("");
        }
        if (const pl::Value* result = value.find("Result")) {
            const std::optional<std::uint64_t> number = result->ifUnsigned();
            // A result that is no unsigned number or lies above kShareNotFound drops the whole
            // entry rather than just the result, so the share is not mounted by mistake.
            if (!number || *number > kShareNotFound) {
                continue;
            }
            entry.result = static_cast<std::uint32_t>(*number);
        }
        map.entries_.push_back(
            {std::string(share->first), std::string(share->second), std::move(entry)});
    }
    return map;
}

// One entry is enough to claim the server: with only "//nas/docs" listed, a request for "music" on
// "NAS" also goes to the bind backend and is answered kShareNotFound.
bool ShareMap::servesHost(std::string_view host) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Keyed& keyed) {
        return mountEqualsIgnoringCase(keyed.host, host);
    });
}

// Keys that differ only in case are all kept, and the first one wins. The pointer leads into
// entries_ and holds only while the map lives unchanged.
const ShareMapEntry* ShareMap::find(std::string_view host, std::string_view share) const {
    for (const Keyed& keyed : entries_) {
        if (mountEqualsIgnoringCase(keyed.host, host) &&
            mountEqualsIgnoringCase(keyed.share, share)) {
            return &keyed.entry;
        }
    }
    return nullptr;
}

std::unique_ptr<MountBackend> backendFor(const ShareRequest& request, const ShareMap& map) {
    if (map.servesHost(request.host)) {
        return std::make_unique<BindBackend>(request, map.find(request.host, request.share));
    }
    return std::make_unique<CifsBackend>(request);
}

// Several errnos share one result, so the reply tells only whether credentials, share or server
// were at fault; anything else becomes kMountFailed.
std::uint32_t resultForMountError(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return kBadCredentials;
    case ENOENT:
    case ENXIO:
        return kShareNotFound;
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ECONNREFUSED:
    case ETIMEDOUT:
        return kServerNotFound;
    default:
        return kMountFailed;
    }
}

std::optional<std::string> cifsMountOptions(const ShareRequest& request,
                                            const std::string& address) {
    for (const std::string* name :
         {&request.user, &request.workgroup, &request.host, &request.share, &address}) {
        // The password is left out of this list because its commas are doubled below.
        if (name->find(',') != std::string::npos) {
            return std::nullopt;
        }
    }
    // After the escapes the share reads as a UNC name: host "nas" and share "docs" give
    // unc=\\nas\docs.
    std::string options = "ip=" + address + ",unc=\\\\" + request.host + "\\" + request.share +
                          ",username=" + request.user;
    if (!request.workgroup.empty()) {
        options += ",domain=" + request.workgroup;
    }
    // Returns before the password option, so a guest mount carries none.
    if (request.guest) {
        options += ",guest";
        return options;
    }
    options += ",password=";
    // The password "a,b" becomes "a,,b", which the kernel reads back as one comma inside the
    // value.
    for (const char c : request.password) {
        options += c;
        if (c == ',') {
            options += ',';
        }
    }
    return options;
}

} // namespace tavrel::hatchway
