// Hatchway's reading of one request: the share URL (file, smb or afp) and the credentials, made
// into what a mount needs (server, share, folder inside it, workgroup, user, password). The
// emulated system is 10.8.5, so an smb workgroup always becomes the domain of the mount and the
// user name stays without it.
// Not for: mounting (mount_backend.h) or the request's wire form (hatchway.h).
// Threads: plain functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::hatchway {

// The reply's result word.
enum Result : std::uint32_t {
    kSuccess = 0,
    kBadURL = 1, // not parsable, another scheme, or user, password or port where not allowed
    kRootUnresolved = 2,
    kMountFailed = 3,
    kServerNotFound = 4,
    kBadCredentials = 5,
    kShareNotFound = 6,
};

enum class ShareKind { File, Smb, Afp };

struct ShareRequest {
    ShareKind kind = ShareKind::File;
    std::string path;      // file: the URL's own path
    std::string host;      // smb and afp: the server, percent escapes replaced
    std::string share;     // the volume's name
    std::string folder;    // inside the share, without leading or trailing "/"; may be empty
    std::string workgroup; // smb: the mount's domain; may be empty
    std::string user;      // without the workgroup; "guest" for an smb request without a user
    std::string password;  // none for the smb guest
    bool guest = false;    // the request named no user
    std::string afpURL;    // afp: the URL to mount, with the guest method when guest
};

// The request for a URL and credentials, or none for result 1.
std::optional<ShareRequest> parseShareRequest(std::string_view url, std::string_view user,
                                              std::string_view password);

} // namespace tavrel::hatchway
