#include "tools/Hatchway/hatchway.h"

#include "outside/helpers/looseway/helper_protocol.h"
#include "outside/helpers/looseway/share_mounts.h"

#include <cerrno>
#include <cstdlib>
#include <err.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tavrel::hatchway {
namespace {

using sharemounts::readExactly;
using sharemounts::writeExactly;

constexpr std::uint32_t kTextLimit = 1023;

// One string of the request. One longer than the limit is read to its end (so that the request
// stays in step) and refused: `fits` turns false.
std::string readArgumentFromStdin(int fd, bool& fits) {
    std::uint32_t length = 0;
    readExactly(fd, &length, sizeof length);
    if (length > kTextLimit) {
        fits = false;
        char discard[4096];
        for (std::uint32_t left = length; left > 0;) {
            const std::uint32_t chunk = std::min<std::uint32_t>(left, sizeof discard);
            readExactly(fd, discard, chunk);
            left -= chunk;
        }
        return {};
    }
    std::string text(length, '\0');
    readExactly(fd, text.data(), length);
    // The strings are C strings to the mount: whatever follows a NUL is not part of them.
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    return text;
}

void writePath(int fd, const std::string& path) {
    if (path.size() > kTextLimit) {
        errx(12, "CFStringGetCString");
    }
    const auto length = static_cast<std::uint32_t>(path.size());
    writeExactly(fd, &length, sizeof length);
    writeExactly(fd, path.data(), path.size());
}

std::string appendingFolder(const std::string& root, const std::string& folder) {
    if (folder.empty()) {
        return root;
    }
    return root == "/" ? "/" + folder : root + "/" + folder;
}

// Mounts the share on a new folder of the mounts folder; the folder goes again on any failure.
Reply mountNew(const ShareRequest& request, const MountBackend& backend) {
    Reply reply;
    const std::optional<std::string> folder = sharemounts::mountsFolder();
    if (!folder) {
        return reply;
    }
    std::string point = *folder + "/share.XXXXXX";
    if (mkdtemp(point.data()) == nullptr) {
        return reply;
    }
    reply.result = backend.mount(point);
    if (reply.result != kSuccess) {
        rmdir(point.c_str());
        return reply;
    }
    // The volume reference is the mount's id, which Looseway checks before it unmounts.
    const std::optional<kernel::host::MountEntry> mounted =
        sharemounts::topMountAt(kernel::host::readMountInfo(), point);
    if (!mounted || mounted->id == 0 || mounted->id > UINT16_MAX) {
        if (umount2(point.c_str(), UMOUNT_NOFOLLOW) == 0) {
            rmdir(point.c_str());
        }
        reply.result = kRootUnresolved;
        return reply;
    }
    reply.volume = static_cast<std::uint16_t>(mounted->id);
    reply.mountRoot = point;
    reply.target = appendingFolder(point, request.folder);
    return reply;
}

} // namespace

Reply serve(const std::string& url, const std::string& user, const std::string& password,
            const ShareMap& map) {
    Reply reply;
    const std::optional<ShareRequest> request = parseShareRequest(url, user, password);
    if (!request) {
        reply.result = kBadURL;
        return reply;
    }
    switch (request->kind) {
    case ShareKind::File:
        reply.result = kSuccess;
        reply.mountRoot = request->path;
        reply.target = request->path;
        return reply;
    case ShareKind::Afp:
        // No AFP client on this system: nothing to find mounted and nothing to mount with.
        reply.result = kMountFailed;
        return reply;
    case ShareKind::Smb:
        break;
    }
    const std::unique_ptr<MountBackend> backend = backendFor(*request, map);
    if (const std::optional<std::string> root =
            backend->findMounted(kernel::host::readMountInfo())) {
        reply.result = kSuccess;
        reply.mountRoot = *root;
        reply.target = appendingFolder(*root, request->folder);
        return reply;
    }
    return mountNew(*request, *backend);
}

int run(int in, int out) {
    bool fits = true;
    const std::string url = readArgumentFromStdin(in, fits);
    const std::string user = readArgumentFromStdin(in, fits);
    const std::string password = readArgumentFromStdin(in, fits);
    Reply reply;
    if (fits) {
        reply = serve(url, user, password, ShareMap::load());
    } else {
        reply.result = kBadURL;
    }
    writeExactly(out, &reply.result, sizeof reply.result);
    if (reply.result == kSuccess) {
        writeExactly(out, &reply.volume, sizeof reply.volume);
        writePath(out, reply.mountRoot);
        writePath(out, reply.target);
    }
    return 0;
}

} // namespace tavrel::hatchway
