// The per-file helpers of a run: the applier that brings one catalogue entry into a folder, the
// progress callback of every transfer, sizing, folder making and order, and URL building.
#include "autoupdate/run/gw_update_run.h"
#include "autoupdate/url/gw_url.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

namespace tavrel::autoupdate {
namespace {

// Taken with lstat, so a symbolic link never passes for the file, and compared in 64 bits, so a
// file of 4 GiB plus `size` bytes does not match by truncation. A URL that yields no file path
// answers false.
bool hasSize(const std::string& url, std::uint32_t size) {
    const std::optional<std::string> path = gw_url_file_path(url);
    struct stat status {};
    return path && ::lstat(path->c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           static_cast<std::uint64_t>(status.st_size) == size;
}

// The states in which the download fields of the record are kept up. In other states progress
// leaves them alone but still reports, so a stop is noticed there too.
bool countsProgress(std::int32_t state) {
    return state == kGWStateDownloading || state == kGWStateCopying ||
           state == kGWStateWnpxDownloading;
}

} // namespace

std::string gw_update_append(std::string_view folderURL, std::string_view relative) {
    std::string url(folderURL);
    if (url.empty() || url.back() != '/') {
        url.push_back('/');
    }
    while (relative.starts_with('/')) {
        relative.remove_prefix(1);
    }
    return url + gw_url_escape(relative, "");
}

namespace {

// The lower-case host of a URL without user information, and whether its scheme is https;
// none when it names no host.
struct URLHost {
    std::string host;
    bool https = false;
};
std::optional<URLHost> hostOf(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return std::nullopt;
    }
    URLHost found;
    // The length test comes first: the view need not end in NUL, and it ensures that the five
    // characters compared are there and are the whole scheme.
    found.https = scheme == 5 && ::strncasecmp(url.data(), "https", 5) == 0;
    url.remove_prefix(scheme + 3);
    const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos ||
        authority.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = authority;
    if (host.starts_with('[')) {
        // The brackets stay: "[::1]:8443" gives "[::1]". Without a closing bracket npos + 1 wraps
        // to 0, the host becomes empty and is refused below.
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host.empty()) {
        return std::nullopt;
    }
    found.host.assign(host);
    for (char& character : found.host) {
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    }
    return found;
}

} // namespace

std::optional<std::string> gw_update_repository_url(std::string_view serverInformation,
                                                    std::string_view descriptionURL) {
    // Read as ASCII; what may not stand in a URL is escaped, escapes already there are kept.
    if (std::any_of(serverInformation.begin(), serverInformation.end(),
                    [](char character) { return static_cast<unsigned char>(character) > 0x7F; })) {
        return std::nullopt;
    }
    // Escaping comes before the host check, so the string that is checked is the very one
    // returned.
    const std::string url = gw_url_escape(serverInformation, "?#%[]");
    const std::optional<URLHost> named = hostOf(url);
    if (!named || !named->https) {
        return std::nullopt;
    }
    const std::optional<URLHost> ours = hostOf(descriptionURL);
    // Only hosts are compared, in lower case and without port; the description's own URL need not
    // be https. When it names no host, only a vendor host is accepted.
    if ((ours && ours->host == named->host) || gw_url_is_vendor_host(named->host)) {
        return url;
    }
    return std::nullopt;
}

int gw_update_progress(std::uint32_t count, void* context) {
    auto* record = static_cast<GWStatusRecord*>(context);
    if (countsProgress(record->state)) {
        // Counted in 64 bits: the record's 32-bit field shows at most its largest value, however
        // much a run's files add up to.
        const std::int64_t current = std::int64_t{record->information.download.current} + count;
        record->information.download.current =
            static_cast<std::int32_t>(std::min<std::int64_t>(current, INT32_MAX));
    }
    // Every call reports, even with a count of 0, which gw_update_copying uses to ask for a stop
    // before a transfer starts.
    return gw_update_report(record, false) ? 1 : 0;
}

void gw_update_sizing(const FileEntry& entry, GWSizing& sizing) {
    // Summed in 64 bits, with each size taken as the same unsigned 32-bit value that
    // gw_update_copying expects of the file.
    sizing.total += static_cast<std::uint32_t>(entry.size);
    ++sizing.count;
}

void gw_update_making(const std::string& folder, GWMaking& making) {
    // The first failure sticks: later folders are skipped, and the caller can look at `failed`
    // once at the end.
    if (making.failed == 0) {
        making.failed = gw_url_create(gw_update_append(making.base, folder));
    }
}

bool gw_update_sort(const std::string& a, const std::string& b) {
    // A prefix compares less than what extends it, so a folder comes before its contents: "App"
    // before "app/data". Names differing only in case compare equal.
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

namespace {

// One entry from the folder URL `source` into the context's destination; the cancel flag and the
// error words land in the context.
std::uint8_t fetchEntry(const std::string& source, const FileEntry& entry, std::uint32_t mac,
                        std::uint32_t size, GWCopyContext& context) {
    // Seeded with the context's error words, so those of an earlier attempt survive a transfer
    // that sets none.
    GWUrlOutcome outcome{.downloadError = context.downloadError, .copyError = context.copyError};
    const std::uint8_t result =
        gw_url_get({.source = gw_update_append(source, entry.path),
                    .destination = gw_update_append(context.destination, entry.path),
                    .http = context.http != 0,
                    .user = context.userName,
                    .password = context.password,
                    .proxy = context.proxy,
                    .keepSourceTimes = context.times == 0,
                    .expectedMAC = mac,
                    .expectedSize = size,
                    .progress = gw_update_progress,
                    .progressContext = context.record},
                   outcome);
    context.cancelled = outcome.cancelled ? 1 : 0;
    context.downloadError = outcome.downloadError;
    context.copyError = outcome.copyError;
    return result;
}

} // namespace

void gw_update_copying(const FileEntry& entry, GWCopyContext& context) {
    // Once failed, the context turns every later entry into a no-op, so a walk over the catalogue
    // need not break off itself.
    if (context.failed != 0) {
        return;
    }
    GWStatusRecord& record = *context.record;
    if (countsProgress(record.state)) {
        gw_copy_text(record.information.download.path, entry.path);
        // Counts entries begun, not completed: it rises before the transfer and stays when that
        // fails.
        ++record.information.download.file;
    }
    if (gw_update_progress(0, &record) != 0) {
        context.failed = 1;
        context.cancelled = 1;
        return;
    }
    // A zero MAC goes with files already checked in this run; their size is still passed as the
    // bound and tested again after the copy.
    const auto mac = context.checkedThisRun ? 0u : static_cast<std::uint32_t>(entry.checksum);
    const auto size = static_cast<std::uint32_t>(entry.size);
    const std::string destination = gw_update_append(context.destination, entry.path);
    // Starts as failed, so that without an alternative the main source is asked.
    std::uint8_t result = 1;
    if (context.alternative) {
        result = fetchEntry(*context.alternative, entry, mac, size, context);
        if (result != 0 && context.cancelled == 0) {
            // A source that failed once is not asked again for the later entries either.
            context.alternative.reset();
        }
    }
    // A cancel during the alternative must not start a second transfer, hence the second
    // condition.
    if (result != 0 && context.cancelled == 0) {
        result = fetchEntry(context.source, entry, mac, size, context);
    }
    if (result == 0 && context.checkedThisRun && !hasSize(destination, size)) {
        result = 1;
        context.copyError = gw_word(GWCopyError::ServerFileInvalid);
    }
    if (result != 0) {
        // With `toFetch` set a failed entry is only collected for a later attempt and the walk
        // goes on. A cancel is never collected; it ends the copy.
        if (context.toFetch != nullptr && context.cancelled == 0) {
            context.toFetch->add(entry);
        } else {
            context.failed = 1;
            context.failedEntry = entry.path;
        }
        return;
    }
    // Reached only after the file has arrived, so the index lists no entry that was not completed.
    // An entry that cannot be recorded ends the copy although its file is in place.
    if (context.restartIndex && gw_cidsync_write(*context.restartIndex, entry) != 0) {
        context.failed = 1;
        context.downloadError = gw_word(GWDownloadError::Unexpected);
        context.copyError = gw_word(GWCopyError::ServerNotAvailable);
    }
}

} // namespace tavrel::autoupdate
