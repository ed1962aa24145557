// gw_url: everything an update run fetches goes through here. gw_url_get moves one file, over
// HTTP(S) (authentication, redirects, the integrity check on the fly) or as a copy from a path
// (a mounted share, the cache, a temporary folder); gw_url_mount and gw_url_unmount start the
// share helpers Hatchway and Looseway from the daemon's bundle; the folder functions make,
// rename and delete the run's folders.
//
// URLs are texts: "http://", "https://" or "file://" (a file URL's path percent-escaped).
// Results follow the update status record's error words: the caller stores the download error
// for HTTP servers and the copy error for shares.
//
// Not for: deciding run states (the caller does), building proxy dictionaries (the run does).
// Threads: the daemon's worker thread only; the two authentication slots are process-wide and
// unlocked for that reason.
#pragma once

#include "platform/plist/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::autoupdate {

// Answers non-zero to cancel; told each chunk's byte count, and asked with 0 while waiting.
using gw_url_callback = int (*)(std::uint32_t count, void* context);

// Keys of the proxy credentials in a proxy dictionary.
inline constexpr std::string_view kGWProxyUser = "HTTPUser";
inline constexpr std::string_view kGWProxyPassword = "HTTPPassword";

// One transfer of gw_url_get.
struct GWUrlRequest {
    std::string source{};
    std::string destination{}; // a file URL
    bool http = false;         // over HTTP(S); otherwise a copy from the source's path
    std::string user{};        // HTTP only, as is the proxy
    std::string password{};
    const pl::Dictionary* proxy = nullptr;
    bool keepSourceTimes = false;   // a copy keeps the source's access and modification times
    std::uint32_t expectedMAC = 0;  // 0: no MAC check
    std::uint32_t expectedSize = 0; // with a MAC: the size the file must have
    gw_url_callback progress = nullptr;
    void* progressContext = nullptr;
};

// What a transfer ended with. An error word is written only when the transfer fails with one
// of its kind (download errors for HTTP, copy errors for copies); the other keeps its value.
struct GWUrlOutcome {
    bool cancelled = false;
    std::uint32_t downloadError = 0;
    std::uint32_t copyError = 0;
};

// 0 on success, 1 on failure or cancellation (see the error words of the update status record).
std::uint8_t gw_url_get(const GWUrlRequest& request, GWUrlOutcome& outcome);

// 0 on success, 1 on failure with *mountError set.
std::uint8_t gw_url_mount(const std::string& shareURL, const std::string& user,
                          const std::string& password, std::string* targetURL,
                          std::string* mountRootURL, std::uint16_t* volume,
                          std::uint32_t* mountError);
// 1 when Looseway unmounted the volume, 0 otherwise.
std::uint8_t gw_url_unmount(std::uint16_t volume, const std::string& mountRootURL);
// One string of a Hatchway request: a native u32 length, then the bytes. False on a failed or
// short write.
bool writeToHatchway(int descriptor, std::string_view text);

// Folders and files: 0 on success, 1 on failure.
std::uint8_t gw_url_temporary(const std::string& pathTemplate, std::string* folderURL);
std::uint8_t gw_url_create(const std::string& folderURL);
std::uint8_t gw_url_rename(const std::string& sourceURL, const std::string& targetURL);
std::uint8_t gw_url_remove(const std::string& url);
// 0 on success, negative on failure.
int deleteDirectory(const std::string& path);

// Our update servers' domains; hosts one label below them (under .com or .net) are vendor hosts.
inline constexpr std::string_view kGWVendorUpdateDomain = "tavrelupdate";
bool gw_url_is_vendor_host(std::string_view host);

// The text with what may not stand bare in a URL percent-escaped (controls, blanks, non-ASCII
// bytes, "%" and the unsafe punctuation); `keep` lists delimiters left alone.
std::string gw_url_escape(std::string_view text, std::string_view keep);

// "file://" URLs of paths and back; a directory URL ends in "/".
std::string gw_url_file_url(std::string_view path, bool directory);
std::optional<std::string> gw_url_file_path(std::string_view url);

// A redirect's Location made a URL: percent escapes replaced, escaped again, and absolute by
// itself (http or https with a host); none otherwise.
std::optional<std::string> gw_url_redirect_target(std::string_view location);

// True when the text itself names a host after "scheme://" (URL parsers forgive "http:///x").
bool gw_url_names_host(std::string_view url);

// One authentication challenge ("WWW-Authenticate" or "Proxy-Authenticate" value).
struct GWChallenge {
    std::string scheme; // as sent, e.g. "Basic"
    std::string realm;
};
std::optional<GWChallenge> gw_url_parse_challenge(std::string_view value);

// The User-Agent value for a user name and the daemon's bundle version (either may be empty).
std::string gw_url_user_agent(std::string_view user, std::string_view bundleVersion);

// Empties both authentication slots (tests: each starts as a fresh process would).
void gw_url_forget_authentication();

} // namespace tavrel::autoupdate
