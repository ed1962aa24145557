// Resource forks for the engine. Linux file systems keep no named forks, so in practice the
// AppleDouble companion ("._name" beside the file) is what these functions find; the named-fork
// path is still tried first so that a file system exposing forks that way is honoured.

#include "enginehost/engine_platform.h"
#include "enginehost/host_barrier.h"

#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace {

using tavrel::engineplatform::hostBarrier;

// Paths that long cannot be extended by the fork suffix within the engine's path limit; the
// functions treat them as having no fork.
constexpr size_t kLongestPath = 1023;

// Used only when the engine's flags ask to create the fork.
constexpr mode_t kCreatedForkMode = 0600;

constexpr const char* kNamedForkSuffix = "/..namedfork/rsrc";

// Magic numbers of the two NTFS drivers; NTFS streams are not resource forks.
constexpr long kNtfsMagic = 0x5346544e;
constexpr long kNtfs3Magic = 0x7366746e;

bool onNtfs(const char* path) {
    struct statfs info {};
    if (::statfs(path, &info) != 0) {
        return false;
    }
    const long type = static_cast<long>(info.f_type);
    return type == kNtfsMagic || type == kNtfs3Magic;
}

std::string appleDoubleCompanion(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return "._" + path;
    }
    return path.substr(0, slash + 1) + "._" + path.substr(slash + 1);
}

// The path to work on, or nothing when the path is refused.
std::optional<std::string> usablePath(const char* path) {
    if (path == nullptr || onNtfs(path)) {
        return std::nullopt;
    }
    std::string text(path);
    if (text.size() > kLongestPath) {
        return std::nullopt;
    }
    return text;
}

} // namespace

extern "C" {

int MACV_openRF(const char* path, int flags) {
    return hostBarrier(-1, [&] {
        const auto text = usablePath(path);
        if (!text) {
            return -1;
        }
        const std::string fork = *text + kNamedForkSuffix;
        struct stat info {};
        if (::stat(fork.c_str(), &info) == 0) {
            return ::open(fork.c_str(), flags, kCreatedForkMode);
        }
        return ::open(appleDoubleCompanion(*text).c_str(), flags, kCreatedForkMode);
    });
}

int MACV_isMacFile(const char* path) {
    return hostBarrier(0, [&] {
        const auto text = usablePath(path);
        if (!text) {
            return 0;
        }
        const std::string fork = *text + kNamedForkSuffix;
        struct stat info {};
        if (::stat(fork.c_str(), &info) == 0) {
            return info.st_size > 0 ? 1 : 0;
        }
        return ::stat(appleDoubleCompanion(*text).c_str(), &info) == 0 ? 1 : 0;
    });
}

} // extern "C"
