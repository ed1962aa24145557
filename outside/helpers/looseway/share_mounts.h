// The folder where Hatchway mounts shares and Looseway unmounts them, and the facts both read
// from the mount table. A share mounted here is the daemon's: the folder is root's alone, so no
// other user can make, cover or remove a mount point in it.
// Not for: mounting itself (Hatchway's backends) or deciding which mount to reuse.
// Threads: plain functions, no state.
#pragma once

#include "platform/kernel/linux/mount_table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sharemounts {

// The mounts folder (resolved under the root prefix), made root-only when missing; none when it
// cannot be made, or when what stands there is not a root-only folder of root.
std::optional<std::string> mountsFolder();

// Whether `path` is a folder directly inside the mounts folder `folder`.
bool isMountPoint(std::string_view folder, std::string_view path);

// The topmost mount on `path` (the one a lookup of the path reaches), or none.
std::optional<kernel::host::MountEntry>
topMountAt(const std::vector<kernel::host::MountEntry>& entries, std::string_view path);

// `path` without trailing slashes ("/" stays).
std::string withoutTrailingSlashes(std::string_view path);

// Unmounts the mount on `point` when it is still the mount `id`, then removes the mount point
// when it lies in the mounts folder. True when it was unmounted.
bool unmountVolume(std::string_view point, std::uint64_t id);

} // namespace tavrel::sharemounts
