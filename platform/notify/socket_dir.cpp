/*
 * Supplies the folder that observer sockets are bound in and the names they carry there. An
 * observer prepares the folder, then asks for a name made from its own pid. makeSocketName writes
 * that name and socketOwnerPid is its strict inverse, so a change to the shape of names must be
 * made in both. No state is kept between calls.
 */
#include "platform/notify/socket_dir.h"

#include "platform/paths/paths.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::notify {

namespace {

constexpr mode_t kDirectoryMode = S_ISVTX | 0777;
constexpr std::size_t kRandomDigits = 16;

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

std::string notifyDirectory() {
    return paths::resolve(paths::kNotifyDir);
}

bool prepareNotifyDirectory(const std::string& directory, std::string* errorText) {
    struct stat info {};
    // lstat keeps a symbolic link from passing as the folder. The mask covers the sticky bit, so a
    // plain 0777 folder goes on to ensureDirectory.
    if (lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        (info.st_mode & 07777) == kDirectoryMode) {
        // Already right; leave it alone, since only its owner could change it anyway.
        return true;
    }
    return paths::ensureDirectory(directory, 0, 0, kDirectoryMode, errorText) !=
           paths::CreateResult::Failed;
}

std::string makeSocketName(pid_t pid) {
    std::array<std::uint8_t, kRandomDigits / 2> random{};
    std::size_t filled = 0;
    // getrandom can be interrupted by a signal or give fewer bytes than asked for, so this loops
    // until all 8 are filled.
    while (filled < random.size()) {
        ssize_t got = getrandom(random.data() + filled, random.size() - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name = std::to_string(pid);
    name.push_back('.');
    for (std::uint8_t byte : random) {
        name.push_back(kDigits[byte >> 4]);
        name.push_back(kDigits[byte & 0x0f]);
    }
    return name;
}

std::optional<pid_t> socketOwnerPid(std::string_view name) {
    std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 1 != kRandomDigits) {
        return std::nullopt;
    }
    for (char c : name.substr(dot + 1)) {
        if (!isHexDigit(c)) {
            return std::nullopt;
        }
    }
    pid_t pid = 0;
    const char* first = name.data();
    const char* last = name.data() + dot;
    auto [end, error] = std::from_chars(first, last, pid);
    // Accepts only the spelling std::to_string gives: "12x" stops parsing before the dot, "-5"
    // parses but is not positive, and "042" starts with a zero.
    if (error != std::errc() || end != last || pid <= 0 || *first == '0') {
        return std::nullopt;
    }
    return pid;
}

} // namespace tavrel::notify
