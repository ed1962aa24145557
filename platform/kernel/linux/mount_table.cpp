/*
 * Turns the text of /proc/self/mountinfo into MountEntry values and answers questions about the
 * type and path strings they hold. readMountInfo gathers the whole text before handing it to
 * parseMountInfo, which cuts it into lines, splits these at spaces and unescapes fields only
 * afterwards, because an unescaped space would look like a field boundary. classifyFileSystem and
 * isWithinFolder compare plain strings and never touch the table themselves.
 */
#include "platform/kernel/linux/mount_table.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

namespace tavrel::kernel::host {
namespace {

// Kernel state, devices and control files: no user content, and some of them (devpts, proc)
// are opened so often that holding each open would slow the whole machine.
constexpr std::array<std::string_view, 23> kPseudoTypes{
    "proc",       "sysfs",      "devtmpfs",  "devpts", "cgroup",      "cgroup2",
    "securityfs", "debugfs",    "tracefs",   "pstore", "bpf",         "configfs",
    "fusectl",    "mqueue",     "hugetlbfs", "autofs", "binfmt_misc", "efivarfs",
    "nsfs",       "rpc_pipefs", "selinuxfs", "nfsd",   "rootfs"};

// File systems whose files live on another machine.
constexpr std::array<std::string_view, 17> kNetworkTypes{
    "nfs",       "nfs4",       "cifs",  "smb3",       "smbfs",
    "ncpfs",     "afs",        "ceph",  "9p",         "coda",
    "lustre",    "gfs2",       "ocfs2", "fuse.sshfs", "fuse.glusterfs",
    "fuse.s3fs", "fuse.rclone"};

// mountinfo escapes space, tab, newline and backslash as three octal digits.
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // In "my\040disk" the digits 040 are octal for 32, so the four characters become one
        // space. All three digits must lie inside the field and be octal, and the value must fit a
        // byte: "\777" would be 511. Anything else keeps its backslash as an ordinary character.
        if (field[i] == '\\' && i + 3 < field.size()) {
            unsigned value = 0;
            const auto [end, error] =
                std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
            if (error == std::errc() && end == field.data() + i + 4 && value < 256) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        // Without a further space, find gives npos and min turns that into the line's end, so the
        // last field is taken too.
        const std::size_t end = std::min(line.find(' ', at), line.size());
        // Adjacent spaces yield no empty field, which keeps the fixed positions used by
        // parseMountInfo.
        if (end > at) {
            fields.push_back(line.substr(at, end - at));
        }
        at = end + 1;
    }
    return fields;
}

} // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::vector<std::string_view> fields = splitFields(text.substr(0, end));
        // The line is dropped before it is checked, so a `continue` below still moves on. The
        // clamp covers a last line without a newline.
        text.remove_prefix(std::min(end + 1, text.size()));
        // id parent major:minor root mount-point options [optional...] - type source super
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        // Optional fields vary in number, so type and source are found from the "-". In "36 25 8:1
        // / / rw - ext4 /dev/sda1 rw" it has index 6, the lowest accepted, and it must be followed
        // by at least two fields.
        if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6 ||
            fields.end() - separator < 3) {
            continue;
        }
        MountEntry entry;
        const auto [idEnd, error] =
            std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), entry.id);
        // The whole field must be a number: "36x" stops the conversion early and drops the line.
        if (error != std::errc() || idEnd != fields[0].data() + fields[0].size() ||
            !fields[4].starts_with('/')) {
            continue;
        }
        entry.mountPoint = unescape(fields[4]);
        entry.type = unescape(*(separator + 1));
        entry.source = unescape(*(separator + 2));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<MountEntry> readMountInfo() {
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        // A read may end in the middle of a line, so parsing waits until the pieces are joined.
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return parseMountInfo(text);
}

VolumeKind classifyFileSystem(std::string_view type) {
    if (std::find(kNetworkTypes.begin(), kNetworkTypes.end(), type) != kNetworkTypes.end()) {
        return VolumeKind::Network;
    }
    if (std::find(kPseudoTypes.begin(), kPseudoTypes.end(), type) != kPseudoTypes.end()) {
        return VolumeKind::Pseudo;
    }
    // A type in neither list counts as local, tmpfs and unlisted FUSE types among them.
    return VolumeKind::Local;
}

bool isWithinFolder(std::string_view path, std::string_view folder) {
    // The root needs its own case: it already ends in "/", so the test below would look for a
    // second one and refuse "/home".
    if (folder == "/") {
        return path.starts_with('/');
    }
    // The character after the prefix must end a path component: "/home2" starts with "/home" but
    // is not within it.
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

} // namespace tavrel::kernel::host
