/*
 * Turns a package folder into a list of files, then places them one by one, each through a
 * temporary file, a flush and a rename. Planning only reads: it checks each payload entry and
 * compares data files with those the container in force lists, so a refusal comes before the first
 * write. Placing runs in a fixed order: ordinary files, container, receipt, then removal of data
 * files the new container leaves out. The two halves share only the plan, whose sources are paths
 * into the package, so the package must stay until placing ends.
 */
#include "outside/helpers/fitwell/fitwell_install.h"

#include "outside/helpers/fitwell/fitwell_files.h"
#include "platform/posix/bounded_read.h"
#include "platform/posix/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::fitwell {
namespace {

namespace fs = std::filesystem;

// A data file or container is a few MiB; the bound only keeps a hostile file from exhausting us.
constexpr std::size_t kCompareLimit = std::size_t{1} << 30;

bool fail(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

// Reads errno, so it has to run before any other call that may change it, such as the unlinkat
// that tidies up after a failed copy.
std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Splits at each slash and keeps empty parts: "a/b" gives {"a", "b"} and "a/" gives {"a", ""}. The
// loop still runs when start equals the size, which yields that last empty part and lets
// isSafeRelativePath notice a trailing slash.
std::vector<std::string> components(std::string_view relative) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        parts.emplace_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The payload's prefix of the product folder: "Library/Tavrel Anti-Virus/".
std::string productPrefix() {
    return std::string(kProductFolder.substr(1)) + "/";
}

std::string readAll(const std::string& path, bool* ok) {
    const BoundedRead read = readRegularFile(path, kCompareLimit, LinkPolicy::DoNotFollow);
    *ok = static_cast<bool>(read);
    return std::string(read.bytes.begin(), read.bytes.end());
}

// The data files the container in force lists (none when there is no container).
std::set<std::string> dataFilesInForce(const std::string& productFolder) {
    bool ok = false;
    const std::string text = readAll(productFolder + "/" + std::string(kContainer), &ok);
    const std::vector<std::string> names =
        ok ? containerDataFiles(text) : std::vector<std::string>{};
    return {names.begin(), names.end()};
}

// The data file's name when `target` is one (JDF/<name>), else empty.
std::string dataFileName(std::string_view target) {
    const std::string folder = std::string(kDataFileFolder) + "/";
    if (target.substr(0, folder.size()) != folder) {
        return {};
    }
    // What is left after "JDF/" must hold no further slash: "JDF/new.jdf" gives "new.jdf", while
    // "JDF/sub/x" gives an empty name and is planned as an ordinary file.
    const std::string_view name = target.substr(folder.size());
    return name.find('/') == std::string_view::npos ? std::string(name) : std::string();
}

// Opens (making when missing) each folder of `folders` below `base`, never following a link.
UniqueFd openFolders(const std::string& base, const std::vector<std::string>& folders,
                     std::string* error) {
    UniqueFd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current) {
        fail(error, errnoText("cannot open " + base));
        return {};
    }
    for (const std::string& folder : folders) {
        // EEXIST is accepted whatever kind of entry has the name; the openat below then fails for
        // anything but a real folder. O_NOFOLLOW guards only the last component of a path, hence
        // one component at a time.
        if (::mkdirat(current.get(), folder.c_str(), 0755) != 0 && errno != EEXIST) {
            fail(error, errnoText("cannot make " + folder));
            return {};
        }
        UniqueFd next(::openat(current.get(), folder.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            fail(error, errnoText("cannot open " + folder));
            return {};
        }
        current = std::move(next);
    }
    return current;
}

// Goes on from where a short write stopped: after a read of 65536 bytes and a write of 4096, the
// next write starts at byte 4096. Only the end of the input gives true.
bool copyByReading(int from, int to) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0;
        }
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(got)) {
            const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got) - done);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(put);
        }
    }
}

// Copies in the kernel (no trip of every byte through this process), and starts the disk's
// writeback of each step as it is copied, so that the fsync that follows finds most of the file
// already on its way instead of all of it still to write.
bool copyInto(int from, int to) {
    constexpr std::size_t kStep = std::size_t{8} << 20;
    off64_t copied = 0;
    for (;;) {
        const ssize_t moved = ::copy_file_range(from, nullptr, to, nullptr, kStep, 0);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        // Falling back is allowed only while nothing has been copied: both file positions are then
        // still zero, so copyByReading starts from the first byte. The same error after a first
        // step is a plain failure.
        if (moved < 0 && copied == 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            return copyByReading(from, to); // another file system, or a kernel without it
        }
        if (moved <= 0) {
            return moved == 0;
        }
        // Only a hint: a failure here leaves the fsync to do all the writing.
        ::sync_file_range(to, copied, moved, SYNC_FILE_RANGE_WRITE);
        copied += moved;
    }
}

// Writes `source` to productFolder/target under a temporary name, flushes it, renames it into
// place and flushes the folder.
bool placeFile(const std::string& productFolder, const std::string& source,
               const std::string& target, std::string* error) {
    std::vector<std::string> parts = components(target);
    const std::string name = parts.back();
    parts.pop_back();
    UniqueFd folder = openFolders(productFolder, parts, error);
    if (!folder) {
        return false;
    }
    UniqueFd input(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!input) {
        return fail(error, errnoText("cannot read " + source));
    }
    const std::string temporary = "." + name + ".fitwell";
    // An interrupted run can leave this name behind, and O_EXCL below would then refuse to create
    // it. The temporary lies beside its target (.new.jdf.fitwell for new.jdf), so the rename
    // replaces the old file in one step.
    if (::unlinkat(folder.get(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
        return fail(error, errnoText("cannot remove " + temporary));
    }
    UniqueFd output(::openat(folder.get(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!output) {
        return fail(error, errnoText("cannot write " + target));
    }
    // The mode given to openat is narrowed by the umask, so fchmod sets 0644 outright. The fsync
    // has to come before the rename, or a crash could leave the final name on a file whose bytes
    // never reached the disk.
    if (!copyInto(input.get(), output.get()) || ::fchmod(output.get(), 0644) != 0 ||
        ::fsync(output.get()) != 0) {
        const std::string text = errnoText("cannot write " + target);
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return fail(error, text);
    }
    output.reset();
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        const std::string text = errnoText("cannot rename " + target);
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return fail(error, text);
    }
    // Flushing the folder makes the rename itself last through a crash. A failure here is reported
    // although the new file already has its final name.
    if (::fsync(folder.get()) != 0) {
        return fail(error, errnoText("cannot flush the folder of " + target));
    }
    return true;
}

// Removes every regular file of the data-file folder that `listed` does not name.
bool removeUnlisted(const std::string& productFolder, const std::vector<std::string>& listed,
                    std::string* error) {
    UniqueFd folder = openFolders(productFolder, {std::string(kDataFileFolder)}, error);
    if (!folder) {
        return false;
    }
    // fdopendir takes over the descriptor it is given and closedir closes it, so the scan gets a
    // duplicate and `folder` stays open for the calls that follow.
    const int scan = ::dup(folder.get());
    DIR* directory = scan < 0 ? nullptr : ::fdopendir(scan);
    if (directory == nullptr) {
        if (scan >= 0) {
            ::close(scan);
        }
        return fail(error, errnoText("cannot list the data files"));
    }
    // Names are gathered first and removed after the scan, since readdir gives no promise about
    // entries that change under it. Temporaries left in this folder by an interrupted run are
    // unlisted regular files and go too.
    std::vector<std::string> unlisted;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        struct stat status {};
        if (name == "." || name == ".." ||
            std::find(listed.begin(), listed.end(), name) != listed.end() ||
            ::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        unlisted.push_back(name);
    }
    ::closedir(directory);
    for (const std::string& name : unlisted) {
        if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            return fail(error, errnoText("cannot remove " + name));
        }
    }
    return ::fsync(folder.get()) == 0 || fail(error, errnoText("cannot flush the data files"));
}

} // namespace

bool isSafeRelativePath(std::string_view relative) {
    if (relative.empty() || relative.front() == '/' ||
        relative.find('\0') != std::string_view::npos) {
        return false;
    }
    for (const std::string& part : components(relative)) {
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
    }
    return true;
}

std::vector<std::string> containerDataFiles(std::string_view text) {
    std::vector<std::string> names;
    std::istringstream lines{std::string(text)};
    std::string line;
    bool inDataFiles = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first.front() == '#') {
            continue;
        }
        if (first.front() == '[') {
            // Only the first word of a line counts: "new.jdf 00" adds "new.jdf", and any other
            // bracketed word ends the section. Repeated names are kept.
            inDataFiles = first == "[datafiles]";
        } else if (inDataFiles) {
            names.push_back(first);
        }
    }
    return names;
}

std::optional<Plan> planInstallation(const std::string& package, const std::string& productFolder,
                                     std::string* error) {
    // The leading slash is dropped before the check, which refuses absolute paths: "/a/b" is
    // tested as "a/b". A trailing slash is refused too, as an empty component.
    if (package.empty() || package.front() != '/' || !isSafeRelativePath(package.substr(1))) {
        fail(error, "the package path is not absolute or holds \"..\": " + package);
        return std::nullopt;
    }
    Plan plan;
    plan.packageInfo = package + "/" + std::string(kPackageInfo);
    struct stat status {};
    if (::lstat(plan.packageInfo.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        fail(error, "the package has no Info.plist");
        return std::nullopt;
    }
    const fs::path payload = package + "/" + std::string(kPayloadFolder);
    if (::lstat(payload.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        fail(error, "the package has no payload folder");
        return std::nullopt;
    }
    const std::string prefix = productPrefix();
    const std::set<std::string> inForce = dataFilesInForce(productFolder);
    std::error_code failure;
    fs::recursive_directory_iterator walk(payload, failure);
    for (; !failure && walk != fs::recursive_directory_iterator(); walk.increment(failure)) {
        // Neither the walk nor symlink_status follows links, so a link shows up as itself and is
        // refused below even when it leads to a folder.
        const fs::file_status kind = walk->symlink_status(failure);
        if (failure) {
            break;
        }
        const std::string relative = walk->path().lexically_relative(payload).generic_string();
        if (fs::is_directory(kind)) {
            continue;
        }
        if (!fs::is_regular_file(kind)) {
            fail(error, "the payload holds a link, device or other special file: " + relative);
            return std::nullopt;
        }
        if (!isSafeRelativePath(relative) || relative.compare(0, prefix.size(), prefix) != 0 ||
            relative.size() == prefix.size()) {
            fail(error, "the payload writes outside the product folder: " + relative);
            return std::nullopt;
        }
        PlannedFile file{walk->path().string(), relative.substr(prefix.size())};
        const std::string dataFile = dataFileName(file.target);
        if (!dataFile.empty() && inForce.count(dataFile) != 0) {
            bool sameRead = false;
            bool ownRead = false;
            const std::string current = readAll(productFolder + "/" + file.target, &sameRead);
            const std::string incoming = readAll(file.source, &ownRead);
            // A data file in force may come again only with the same bytes, and is then skipped.
            // One that is listed but cannot be read in the product folder is planned like a new
            // file; a payload copy that cannot be read refuses the package.
            if (!ownRead || (sameRead && current != incoming)) {
                fail(error, "the payload would overwrite a data file in force: " + dataFile);
                return std::nullopt;
            }
            if (sameRead) {
                continue;
            }
        }
        if (file.target == kContainer) {
            plan.container = std::move(file);
        } else {
            plan.files.push_back(std::move(file));
        }
    }
    if (failure) {
        fail(error, "cannot read the payload: " + failure.message());
        return std::nullopt;
    }
    std::sort(plan.files.begin(), plan.files.end(),
              [](const PlannedFile& a, const PlannedFile& b) { return a.target < b.target; });
    return plan;
}

bool installPlan(const Plan& plan, const std::string& productFolder, const StageHook& reached,
                 std::string* error) {
    // Nothing placed is rolled back on failure. Until the container is renamed the old one still
    // names its own data files, which planning kept from being overwritten, so a stop in this loop
    // leaves them matching.
    for (const PlannedFile& file : plan.files) {
        if (!placeFile(productFolder, file.source, file.target, error)) {
            return false;
        }
    }
    // The hook is called without a check, so an empty StageHook would throw here.
    reached("staged");
    if (plan.container &&
        !placeFile(productFolder, plan.container->source, plan.container->target, error)) {
        return false;
    }
    reached("committed");
    // The receipt follows the container so that the installed version is not announced before the
    // commit. Cutting the product folder and its slash leaves "Receipts/TavrelAV.plist".
    const std::string receipt(kReceipt.substr(kProductFolder.size() + 1));
    if (!placeFile(productFolder, plan.packageInfo, receipt, error)) {
        return false;
    }
    // Without a new container the one in force is unchanged and still needs its data files, so
    // nothing is removed.
    if (plan.container) {
        bool ok = false;
        const std::string text = readAll(plan.container->source, &ok);
        if (!ok) {
            return fail(error, "cannot read the new container");
        }
        if (!removeUnlisted(productFolder, containerDataFiles(text), error)) {
            return false;
        }
    }
    reached("finished");
    return true;
}

} // namespace tavrel::fitwell
