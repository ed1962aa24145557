// The mounts a process sees, read from /proc/self/mountinfo, and which of their file systems
// hold files worth guarding: local ones always, network ones on request, pseudo file systems
// (kernel state, devices, control files) never. The host's interception marks by this table.
// The share helpers read the same table to find a share already mounted and to check a mount
// point before unmounting it.
// Not for: marking (fanotify_interceptor), or per-file questions (FdVnode::onLocalVolume).
// Threads: plain functions, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::kernel::host {

struct MountEntry {
    std::uint64_t id = 0;
    std::string mountPoint; // unescaped: "\040" in the table is a space here
    std::string type;       // "ext4", "fuse.sshfs", ...
    std::string source;     // unescaped: "/dev/sda1", "//host/share", "none", ...
};

enum class VolumeKind { Local, Network, Pseudo };

// The entries of a mountinfo text; malformed lines are left out.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The entries of /proc/self/mountinfo, in the table's order (a mount stacked on a path comes
// after the one it covers); empty when the table cannot be read.
std::vector<MountEntry> readMountInfo();

// What a file-system type (the mountinfo type field) holds.
VolumeKind classifyFileSystem(std::string_view type);

// Whether `path` is `folder` or lies beneath it; both absolute and without a trailing "/"
// (except "/" itself, which holds every path).
bool isWithinFolder(std::string_view path, std::string_view folder);

} // namespace tavrel::kernel::host
