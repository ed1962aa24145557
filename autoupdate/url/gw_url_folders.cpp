// The run's folders: temporary folders, folders of mode 0755, renames and tree deletes.
#include "autoupdate/core/gw_syslog.h"
#include "autoupdate/url/gw_url.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavrel::autoupdate {
namespace {

constexpr std::size_t kPathLimit = 1023;
constexpr mode_t kFolderMode = 0755;

// The folder's path; nullopt (logged) for a URL that names none, which fails the step.
std::optional<std::string> pathOf(const std::string& url, const char* function) {
    std::optional<std::string> path = gw_url_file_path(url);
    if (!path) {
        gw_syslog(log::Level::Error, std::string(function) + " CFURLCopyFileSystemPath failed");
    }
    return path;
}

} // namespace

std::uint8_t gw_url_temporary(const std::string& pathTemplate, std::string* folderURL) {
    if (pathTemplate.size() > kPathLimit) {
        return 1;
    }
    std::vector<char> name(pathTemplate.begin(), pathTemplate.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        return 1;
    }
    *folderURL = gw_url_file_url(name.data(), true);
    return gw_url_create(*folderURL);
}

std::uint8_t gw_url_create(const std::string& folderURL) {
    const std::optional<std::string> folder = pathOf(folderURL, "gw_url_create");
    if (!folder) {
        return 1;
    }
    const std::string& path = *folder;
    // A fresh installation may lack any folder on the way (on Linux nothing makes
    // "/Library/Caches"): each missing one is made with the folder's own mode. Folders already
    // there keep theirs, but the folder asked for, whose mode the run relies on.
    // chmod after mkdir gives the exact mode without touching the process-wide umask, which
    // the main thread's files depend on.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), kFolderMode) == 0) {
            if (chmod(parent.c_str(), kFolderMode) != 0) {
                return 1;
            }
        } else if (errno != EEXIST) {
            return 1;
        }
    }
    if (mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        return 1;
    }
    return chmod(path.c_str(), kFolderMode) == 0 ? 0 : 1;
}

std::uint8_t gw_url_rename(const std::string& sourceURL, const std::string& targetURL) {
    const std::optional<std::string> source = pathOf(sourceURL, "gw_url_rename");
    const std::optional<std::string> target = pathOf(targetURL, "gw_url_rename");
    struct stat status {};
    if (!source || !target || lstat(source->c_str(), &status) != 0) {
        return 1;
    }
    return rename(source->c_str(), target->c_str()) == 0 ? 0 : 1;
}

std::uint8_t gw_url_remove(const std::string& url) {
    const std::optional<std::string> path = pathOf(url, "gw_url_remove");
    return path && deleteDirectory(*path) == 0 ? 0 : 1;
}

int deleteDirectory(const std::string& path) {
    // remove(3) takes files, links (never followed) and empty folders.
    if (std::remove(path.c_str()) == 0) {
        return 0;
    }
    int total = 0;
    for (;;) {
        DIR* folder = opendir(path.c_str());
        if (folder == nullptr) {
            return total - 1;
        }
        std::string entryPath;
        while (const dirent* entry = readdir(folder)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                entryPath = path + (path.ends_with('/') ? "" : "/") + std::string(name);
                break;
            }
        }
        // Reading starts again after every delete: the folder changed under the stream.
        closedir(folder);
        if (entryPath.empty()) {
            break;
        }
        const int result = deleteDirectory(entryPath);
        total += result;
        if (result < 0) {
            return total;
        }
    }
    return total + rmdir(path.c_str());
}

} // namespace tavrel::autoupdate
