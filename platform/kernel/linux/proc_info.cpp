/*
 * Reads small files under /proc/<pid> and picks single values out of their text. Both lookups go
 * through readProcFile, and a file that cannot be opened or read gives an empty answer instead of
 * an error.
 */
#include "platform/kernel/linux/proc_info.h"

#include "platform/posix/unique_fd.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace tavrel::kernel::host {
namespace {

// /proc files are small; status stays well below this.
constexpr std::size_t kProcFileLimit = 8192;

std::optional<std::string> readProcFile(Pid pid, const char* name) {
    // Zero and negative numbers name no single process, so no path is built from them.
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string text(kProcFileLimit, '\0');
    std::size_t filled = 0;
    // A read may return less than asked, so the loop goes on to end of file or a full buffer; text
    // beyond the limit is dropped.
    while (filled < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return text;
}

} // namespace

std::string processShortName(Pid pid) {
    std::optional<std::string> text = readProcFile(pid, "comm");
    if (!text) {
        return {};
    }
    if (const auto end = text->find('\n'); end != std::string::npos) {
        text->resize(end);
    }
    return *text;
}

std::optional<Uid> processEffectiveUid(Pid pid) {
    const std::optional<std::string> text = readProcFile(pid, "status");
    if (!text) {
        return std::nullopt;
    }
    // "Uid:\t<real>\t<effective>\t<saved>\t<fs>"
    constexpr std::string_view kKey = "\nUid:";
    const auto at = text->find(kKey);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(*text).substr(at + kKey.size());
    // Cut to the one line, so that a missing number is not taken from the next line.
    rest = rest.substr(0, rest.find('\n'));
    // Only the first two numbers are needed. For "\t1000\t0\t0\t0", a setuid-root program started
    // by user 1000, the loop stores 1000 and 0, and 0 is returned.
    std::array<Uid, 2> ids{};
    for (Uid& id : ids) {
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(start);
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
        if (error != std::errc()) {
            return std::nullopt;
        }
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    }
    return ids[1];
}

} // namespace tavrel::kernel::host
