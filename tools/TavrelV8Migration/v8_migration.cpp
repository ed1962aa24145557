#include "tools/TavrelV8Migration/v8_migration.h"

#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/plist/codec.h"
#include "platform/plist/value.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::migration {
namespace {

namespace fs = std::filesystem;

std::optional<pl::Dictionary> readDictionary(const std::string& path) {
    pl::DecodeResult decoded = pl::readFile(path);
    if (!decoded || decoded.value->ifDictionary() == nullptr) {
        return std::nullopt;
    }
    return std::move(*decoded.value->ifDictionary());
}

// Replaces the file with a new one (a link at the path is replaced, not followed), keeping the
// owner and mode of what was read, so that the configuration daemon's view of the file is
// unchanged but for its content.
void replaceCommonPreferences(const std::string& path, const pl::Dictionary& settings) {
    struct stat old {};
    if (::stat(path.c_str(), &old) != 0) {
        return;
    }
    if (!pl::writeFile(path, pl::Value(settings), pl::Format::Xml, old.st_mode & 07777)) {
        return; // the old file stays as it was
    }
    // Only root may give the file away; the tool runs as root, tests may not.
    if (::lchown(path.c_str(), old.st_uid, old.st_gid) != 0 && ::geteuid() == 0) {
        return;
    }
}

// True when `path` names the bundle itself or something inside it, compared as written: no
// link is followed and ".." cannot climb out.
bool liesInside(const fs::path& path, const fs::path& bundle) {
    const std::string candidate = path.lexically_normal().string();
    const std::string folder = bundle.lexically_normal().string();
    return candidate == folder || candidate.starts_with(folder + "/");
}

// The program of a desktop entry's Exec key: its first word, unquoted as desktop entries quote.
std::optional<std::string> programOfDesktopEntry(const std::string& entryPath) {
    std::ifstream entry(entryPath);
    if (!entry) {
        return std::nullopt;
    }
    bool inMainGroup = false;
    std::string line;
    while (std::getline(entry, line)) {
        if (line.starts_with("[")) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup || !line.starts_with("Exec")) {
            continue;
        }
        std::size_t position = line.find_first_not_of(' ', 4);
        if (position == std::string::npos || line[position] != '=') {
            continue;
        }
        position = line.find_first_not_of(' ', position + 1);
        if (position == std::string::npos) {
            return std::nullopt;
        }
        std::string program;
        if (line[position] == '"') {
            for (++position; position < line.size() && line[position] != '"'; ++position) {
                if (line[position] == '\\' && position + 1 < line.size()) {
                    ++position;
                }
                program += line[position];
            }
        } else {
            program = line.substr(position, line.find(' ', position) - position);
        }
        return program;
    }
    return std::nullopt;
}

// One migration step: when the old file and the current settings can both be read and `change`
// answers true, the current settings file is replaced with the changed dictionary.
void migrateFrom(
    std::string_view oldFile,
    const std::function<bool(const pl::Dictionary& old, pl::Dictionary& current)>& change) {
    const std::optional<pl::Dictionary> old = readDictionary(paths::resolve(oldFile));
    if (!old) {
        return;
    }
    const std::string currentPath = paths::resolve(paths::kCommonPreferences);
    std::optional<pl::Dictionary> current = readDictionary(currentPath);
    if (!current || !change(*old, *current)) {
        return;
    }
    replaceCommonPreferences(currentPath, *current);
}

} // namespace

void migrateManagedSettings() {
    migrateFrom(paths::kManagedCopyCommonPreferences,
                [](const pl::Dictionary& old, pl::Dictionary& current) {
                    for (const auto& [key, value] : old) {
                        current.try_emplace(key, value);
                    }
                    return true;
                });
}

void migrateLoggingSettings() {
    migrateFrom(kOldNotificationPreferences,
                [](const pl::Dictionary& old, pl::Dictionary& current) {
                    const auto logFilePath = old.find("LogFilePath");
                    if (logFilePath == old.end()) {
                        return false;
                    }
                    current["LogFilePath"] = logFilePath->second;
                    return true;
                });
}

bool removeOldAgentLoginItems() {
    const fs::path folder = paths::resolve(kGlobalLoginItemsDir);
    const fs::path bundle = paths::resolve(kOldAgentBundle);
    std::error_code error;
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".desktop" &&
            entry.path().filename() != kCurrentAgentLoginItem) {
            entries.push_back(entry.path());
        }
    }
    std::sort(entries.begin(), entries.end());
    bool removed = false;
    for (const fs::path& entry : entries) {
        const std::optional<std::string> program = programOfDesktopEntry(entry);
        if (!program || !liesInside(*program, bundle)) {
            continue;
        }
        removed = ::unlink(entry.c_str()) == 0 || removed;
    }
    return removed;
}

std::vector<pid_t> stopOldAgents() {
    // /proc/<pid>/exe is the kernel's canonical path, so the bundle's is made canonical too.
    std::error_code error;
    const fs::path bundle = fs::weakly_canonical(paths::resolve(kOldAgentBundle), error);
    std::vector<pid_t> stopped;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr || error) {
        if (processes != nullptr) {
            ::closedir(processes);
        }
        return stopped;
    }
    while (const dirent* entry = ::readdir(processes)) {
        const std::string name = entry->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        const fs::path executable = fs::read_symlink("/proc/" + name + "/exe", error);
        if (error || !liesInside(executable, bundle)) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (::kill(pid, SIGKILL) == 0) {
            stopped.push_back(pid);
        }
    }
    ::closedir(processes);
    return stopped;
}

void run(const std::vector<std::string_view>& arguments) {
    if (arguments.empty()) {
        return;
    }
    if (arguments.front() == "v8settings") {
        migrateManagedSettings();
        migrateLoggingSettings();
    } else if (arguments.front() == "login_items") {
        if (removeOldAgentLoginItems()) {
            stopOldAgents();
        }
    }
}

} // namespace tavrel::migration
