// Hatchway, the share mount helper in the update daemon's bundle. The daemon starts it for one
// share with one end of a socket pair on descriptors 0 and 1 and sends one request: the URL, the
// user name and the password, each a u32 length in native byte order and at most 1023 bytes.
// Hatchway finds a volume of that share it may reuse, or mounts the share on a new folder of the
// root-only mounts folder, answers and ends. The reply: the u32 result; on success also the u16
// volume reference (the mount's id, 0 for a reused volume or a file URL), the mount root and
// the target folder, each a u32 length and at most 1023 bytes.
// Not for: unmounting (Looseway).
#pragma once

#include "tools/Hatchway/mount_backend.h"
#include "tools/Hatchway/share_url.h"

#include <cstdint>
#include <string>

namespace tavrel::hatchway {

struct Reply {
    std::uint32_t result = kMountFailed;
    std::uint16_t volume = 0;
    std::string mountRoot;
    std::string target;
};

// The reply for one request (strings as they came, before any limit check).
Reply serve(const std::string& url, const std::string& user, const std::string& password,
            const ShareMap& map);

// The whole run on the request descriptor `in` and the reply descriptor `out`. Answers the
// program's exit status; a failed or short read or write ends the process through errx (status
// errno or 32), as the daemon expects.
int run(int in, int out);

} // namespace tavrel::hatchway
