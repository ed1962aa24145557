// gw_url_get: one file over HTTP(S) or from a path into one destination, with the integrity
// check on the fly. The two authentication slots are this file's process-wide state.
#include "autoupdate/cidsync/gw_cidsync.h"
#include "autoupdate/cidsync/kbqmaa.h"
#include "autoupdate/cidsync/transfer_mac_key.h"
#include "autoupdate/core/gw_log.h"
#include "autoupdate/core/gw_syslog.h"
#include "autoupdate/stream/kvq_read_stream.h"
#include "autoupdate/url/gw_url.h"
#include "clients/autoupdate/update_errors.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <linux/openat2.h>
#include <memory>
#include <span>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tavrel::autoupdate {
namespace {

constexpr std::size_t kChunk = 1 << 20;
// The catalogue and the server information are listed nowhere: no longer than the largest
// catalogue a run reads.
constexpr std::uint64_t kLargestUnlistedFile = kCatalogueMaxBytes;
constexpr int kRetriesPerRequest = 5;
constexpr int kRedirectLimit = 5;

// A challenge answered once, kept for the requests that follow (scheme, realm, host, port).
struct GWAuthentication {
    KVQHTTPAuthenticationScheme scheme = KVQHTTPAuthenticationScheme::Basic;
    std::string realm;
    std::string host;
    long port = 0;

    bool needsOrderedRequests() const {
        return scheme == KVQHTTPAuthenticationScheme::NTLM ||
               scheme == KVQHTTPAuthenticationScheme::Negotiate;
    }
    bool appliesTo(const std::string& toHost, long toPort) const {
        return host == toHost && port == toPort;
    }
};

// The worker thread is the only one that transfers, so the slots take no lock.
std::optional<GWAuthentication> serverSlot;
std::optional<GWAuthentication> proxySlot;

struct Endpoint {
    std::string host;
    long port = 0;
    bool hasUser = false;
};

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<Endpoint> endpointOf(const std::string& text) {
    if (!gw_url_names_host(text)) {
        return Endpoint{};
    }
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    Endpoint endpoint;
    char* part = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        endpoint.host = part;
        curl_free(part);
    }
    if (curl_url_get(url.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        endpoint.port = std::atol(part);
        curl_free(part);
    }
    if (curl_url_get(url.get(), CURLUPART_USER, &part, 0) == CURLUE_OK) {
        endpoint.hasUser = true;
        curl_free(part);
    }
    return endpoint;
}

std::string dictionaryString(const pl::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? std::string() : found->second.stringOr("");
}

// The proxy that the dictionary names for the URL's scheme, as host and port.
Endpoint proxyEndpoint(const pl::Dictionary& proxy, bool secure) {
    const std::string prefix = secure ? "HTTPS" : "HTTP";
    Endpoint endpoint;
    endpoint.host = dictionaryString(proxy, prefix + "Proxy");
    if (const auto port = proxy.find(prefix + "Port"); port != proxy.end()) {
        endpoint.port = static_cast<long>(port->second.integerOr(0));
    }
    return endpoint;
}

std::optional<GWAuthentication> authenticationOf(const std::optional<KVQHTTPResponseHeader>& header,
                                                 std::string_view field, const Endpoint& target) {
    if (!header) {
        return std::nullopt;
    }
    const std::optional<std::string> value = header->field(field);
    if (!value) {
        return std::nullopt;
    }
    const std::optional<GWChallenge> challenge = gw_url_parse_challenge(*value);
    if (!challenge) {
        return std::nullopt;
    }
    GWAuthentication made{KVQHTTPAuthenticationScheme::Basic, challenge->realm, target.host,
                          target.port};
    static const std::pair<const char*, KVQHTTPAuthenticationScheme> kSchemes[] = {
        {"basic", KVQHTTPAuthenticationScheme::Basic},
        {"digest", KVQHTTPAuthenticationScheme::Digest},
        {"ntlm", KVQHTTPAuthenticationScheme::NTLM},
        {"negotiate", KVQHTTPAuthenticationScheme::Negotiate}};
    std::string scheme = challenge->scheme;
    for (char& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const auto& [name, kind] : kSchemes) {
        if (scheme == name) {
            made.scheme = kind;
            return made;
        }
    }
    return std::nullopt; // a scheme we cannot answer is no valid object
}

// Credentials of the slot for this request, applied in advance; the slot is emptied when it
// cannot serve (needs ordered requests).
std::optional<KVQHTTPCredentials> inAdvance(std::optional<GWAuthentication>& slot,
                                            const Endpoint& target, const std::string& user,
                                            const std::string& password) {
    if (!slot || user.empty() || !slot->appliesTo(target.host, target.port)) {
        return std::nullopt;
    }
    if (slot->needsOrderedRequests()) {
        slot.reset();
        return std::nullopt;
    }
    return KVQHTTPCredentials{slot->scheme, user, password};
}

std::string bundleVersion() {
    const pl::DecodeResult info = pl::readFile(paths::resolve(kGWBundle) + "/Contents/Info.plist");
    if (!info || !info.value->isDictionary()) {
        return "";
    }
    const pl::Value* version = info.value->find("CFBundleVersion");
    return version != nullptr ? version->stringOr("") : "";
}

// Where a transfer stands: the out-words and the callback.
struct Transfer {
    void* context = nullptr;
    gw_url_callback callback = nullptr;
    bool* cancelled = nullptr;
    std::uint32_t* downloadError = nullptr;
    std::uint32_t* copyError = nullptr;

    // True when the callback asks to cancel (the flag is then set).
    bool cancels(std::uint32_t count) {
        if (callback != nullptr && callback(count, context) != 0) {
            *cancelled = true;
            return true;
        }
        return false;
    }
    std::uint8_t fail(std::optional<std::uint32_t> download, std::optional<std::uint32_t> copy) {
        if (download) {
            *downloadError = *download;
        }
        if (copy) {
            *copyError = *copy;
        }
        return 1;
    }
};

// A source of body bytes: fills up to the length; 0 at the end; -1 on failure, with `timedOut`
// telling a stall from other failures and the transfer's cancelled flag a cancel.
using ChunkReader = std::function<long(std::uint8_t* buffer, std::size_t length, bool& timedOut)>;

// Reads until the chunk holds `size` bytes (at most kChunk) or the data ends; `filled` bytes are
// there already.
long fillChunk(const ChunkReader& read, std::uint8_t* buffer, bool& timedOut,
               std::size_t filled = 0, std::size_t size = kChunk) {
    while (filled < size) {
        const long got = read(buffer + filled, size - filled, timedOut);
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return static_cast<long>(filled);
}

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// The transfer MAC of a file's chunks, in order, each on a thread of its own while the worker
// reads and writes the next one: the MAC is one chain of a 64-bit block cipher, every block
// waiting for the one before, and on a fast line it takes longer than the transfer, so the two
// run side by side instead of one after the other. One chunk at a time is in the MAC.
class BackgroundMAC {
  public:
    explicit BackgroundMAC(kbqmaa_context& context) : context_(context) {}
    BackgroundMAC(const BackgroundMAC&) = delete;
    BackgroundMAC& operator=(const BackgroundMAC&) = delete;
    ~BackgroundMAC() { wait(); }

    // The bytes must stay as they are until the next add() or wait() has returned.
    void add(std::span<const std::uint8_t> bytes) {
        wait();
        try {
            pending_ =
                std::async(std::launch::async, [this, bytes] { kbqmaa_buffer(context_, bytes); });
        } catch (const std::system_error&) {
            kbqmaa_buffer(context_, bytes); // no thread to be had: in line
        }
    }

    void wait() {
        if (pending_.valid()) {
            pending_.get();
        }
    }

  private:
    kbqmaa_context& context_;
    std::future<void> pending_;
};

// Algorithm of the copy: destination, three buffers (one in hand, one filling, one in the MAC),
// the MAC beside the transfer, clean-up.
std::uint8_t copyBody(Transfer& transfer, const ChunkReader& read, std::vector<std::uint8_t> first,
                      long firstLength, const std::string& destination, std::uint32_t expectedMAC,
                      std::uint32_t expectedSize, const struct stat* sourceTimes) {
    const std::string destinationPath = *gw_url_file_path(destination);
    FdCloser out{open(destinationPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (out.fd < 0) {
        return transfer.fail(7, 3);
    }
    auto failAndDelete = [&](std::optional<std::uint32_t> download,
                             std::optional<std::uint32_t> copy) {
        close(out.fd);
        out.fd = -1;
        gw_url_remove(destination);
        return transfer.fail(download, copy);
    };
    if (fchmod(out.fd, 0755) != 0) {
        return failAndDelete(7, 0);
    }
    const bool verify = expectedMAC != 0 && expectedSize != 0;
    kbqmaa_context mac;
    if (verify) {
        kbqmaa_init(mac, transferMACKey());
    }
    // Whoever answers the URL decides how much comes: a listed file is read up to its listed
    // size and one byte more, which fails the transfer, so that a run's folders never hold more
    // than the catalogue lists.
    const std::uint64_t largest =
        expectedMAC != 0 || expectedSize != 0 ? expectedSize : kLargestUnlistedFile;
    std::uint64_t takenIn = 0; // bytes read from the source
    const auto roomFor = [&](std::uint64_t filled) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, largest + 1 - filled));
    };
    bool timedOut = false;
    if (first.empty()) {
        first.resize(kChunk);
        firstLength = 0;
    }
    // HTTP's first read gave what had come; the first report, like every other, is of a full
    // chunk (or the whole file).
    if (static_cast<std::uint64_t>(firstLength) <= largest) {
        firstLength = fillChunk(read, first.data(), timedOut, static_cast<std::size_t>(firstLength),
                                roomFor(0));
    }
    if (firstLength < 0) {
        return *transfer.cancelled ? failAndDelete(std::nullopt, std::nullopt)
                                   : failAndDelete(timedOut ? 2 : 6, 1);
    }
    takenIn = static_cast<std::uint64_t>(firstLength);
    std::vector<std::uint8_t> next(kChunk);
    std::vector<std::uint8_t> inMAC(verify ? kChunk : 0);
    // Declared after the buffers and the context it reads, so that it has finished with them
    // before they go, on every way out.
    BackgroundMAC background(mac);
    std::uint64_t count = 0;
    long inHand = firstLength;
    while (inHand > 0) {
        if (takenIn > largest) {
            return failAndDelete(5, 2);
        }
        if (transfer.cancels(static_cast<std::uint32_t>(inHand))) {
            return failAndDelete(std::nullopt, std::nullopt);
        }
        const long nextLength = fillChunk(read, next.data(), timedOut, 0, roomFor(takenIn));
        if (nextLength < 0) {
            return *transfer.cancelled ? failAndDelete(std::nullopt, std::nullopt)
                                       : failAndDelete(timedOut ? 2 : 6, 1);
        }
        takenIn += static_cast<std::uint64_t>(nextLength);
        for (long written = 0; written < inHand;) {
            if (transfer.cancels(0)) {
                return failAndDelete(std::nullopt, std::nullopt);
            }
            const ssize_t wrote =
                write(out.fd, first.data() + written, static_cast<std::size_t>(inHand - written));
            if (wrote <= 0) {
                if (wrote < 0 && errno == EINTR) {
                    continue;
                }
                return failAndDelete(7, 3);
            }
            written += wrote;
        }
        count += static_cast<std::uint64_t>(inHand);
        if (verify) {
            // add() waits for the chunk before this one to leave the MAC; that chunk's buffer
            // is the one filled next time round.
            background.add({first.data(), static_cast<std::size_t>(inHand)});
            first.swap(inMAC);
        }
        first.swap(next);
        inHand = nextLength;
    }
    background.wait();
    if (verify && (kbqmaa_finalise32(mac) != expectedMAC || count != expectedSize)) {
        return transfer.fail(5, 2); // the file stays for the run to look at
    }
    if (sourceTimes != nullptr) {
        const timespec times[2] = {sourceTimes->st_atim, sourceTimes->st_mtim};
        futimens(out.fd, times);
    }
    return 0;
}

struct MountRoot {
    std::string path;
    uid_t owner = 0;
};

// The mount that holds `path`: its root folder and that folder's owner. None when nothing up the
// path can be looked at. A bind mount keeps the device of the folder it shows, so the kernel's
// mount-root mark decides, and a change of device only where the kernel gives no mark.
std::optional<MountRoot> mountRootOf(const std::string& path) {
    auto parentOf = [](const std::string& at) {
        const std::size_t slash = at.find_last_of('/');
        return slash == 0 || slash == std::string::npos ? std::string("/") : at.substr(0, slash);
    };
    auto look = [](const std::string& at, struct statx& status) {
        return statx(AT_FDCWD, at.c_str(), AT_SYMLINK_NOFOLLOW, STATX_UID | STATX_INO, &status) ==
               0;
    };
    auto isMarkedRoot = [](const struct statx& status) {
        return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
               (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    };
    std::string at = path;
    struct statx status {};
    while (!look(at, status)) {
        if (at == "/") {
            return std::nullopt;
        }
        at = parentOf(at);
    }
    MountRoot root{at, status.stx_uid};
    while (root.path != "/" && !isMarkedRoot(status)) {
        const std::string parent = parentOf(root.path);
        struct statx above {};
        if (!look(parent, above) || ((above.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 &&
                                     (above.stx_dev_major != status.stx_dev_major ||
                                      above.stx_dev_minor != status.stx_dev_minor))) {
            break;
        }
        root = {parent, above.stx_uid};
        status = above;
    }
    return root;
}

// How far a path inside a folder may lead.
enum class Reach {
    AnyFolder, // its folders may be links; only the file itself may not
    Inside,    // no link anywhere and nothing outside the folder
};

int openSourceAt(int folder, const std::string& path, Reach reach) {
    // Never through a link, and never a FIFO or device that would hold the worker.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    if (reach == Reach::Inside) {
        open_how how{};
        how.flags = kFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        fd = static_cast<int>(syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how));
    } else {
        fd = openat(folder, path.c_str(), kFlags);
    }
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Opens the source as the owner of its mount, for this thread only: setfsuid changes the
// calling thread's file-system identity and nothing else, so the main thread keeps writing its
// files as root. The mount root is reached as ourselves, the path inside it as its owner. The
// identity is checked on the way in and on the way out.
int openSourceAsMountOwner(const MountRoot& root, const std::string& path, Reach reach) {
    if (!path.starts_with(root.path == "/" ? "/" : root.path + "/")) {
        return -1;
    }
    FdCloser folder{open(root.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) {
        return -1;
    }
    const std::string inside = path.substr(root.path == "/" ? 1 : root.path.size() + 1);
    const auto previous = static_cast<uid_t>(setfsuid(root.owner));
    if (static_cast<uid_t>(setfsuid(root.owner)) != root.owner) {
        setfsuid(previous);
        return -1;
    }
    const int fd = openSourceAt(folder.fd, inside, reach);
    setfsuid(previous);
    if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != previous) {
        // The thread is left with the owner's file rights, never more than its own: this copy
        // fails, and so does any later one the owner may not read.
        gw_syslog(log::Level::Error, "gw_url_get setfsuid failed");
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// Whether a mount root is one of the shares Hatchway mounts (a folder of the mounts folder).
bool isShareMount(const MountRoot& root) {
    const std::string mounts = paths::resolve(paths::kShareMountsDir);
    return root.path.size() > mounts.size() + 1 && root.path.starts_with(mounts + "/") &&
           root.path.find('/', mounts.size() + 1) == std::string::npos;
}

// A file of a share Hatchway mounted is read as the mount's owner, and every name inside the
// share is the server's or the share owner's to choose: no link is followed, so nothing outside
// the share is reached. A file on a volume another user owns is read as that user from the start,
// so that a link the owner placed does not lead root's reading to files the owner could not read.
// Anything else is read as ourselves and, failing that, as the owner of its volume.
int openSource(const std::string& path) {
    const std::optional<MountRoot> root = mountRootOf(path);
    if (root && isShareMount(*root) && geteuid() == 0) {
        return openSourceAsMountOwner(*root, path, Reach::Inside);
    }
    if (root && root->owner != 0 && root->owner != geteuid() && geteuid() == 0) {
        return openSourceAsMountOwner(*root, path, Reach::AnyFolder);
    }
    const int fd = openSourceAt(AT_FDCWD, path, Reach::AnyFolder);
    if (fd >= 0 || errno == ELOOP || errno == EINVAL || !root || root->owner == 0) {
        return fd;
    }
    return openSourceAsMountOwner(*root, path, Reach::AnyFolder);
}

std::uint8_t copyFile(Transfer& transfer, const std::string& source, const std::string& destination,
                      bool keepSourceTimes, std::uint32_t expectedMAC, std::uint32_t expectedSize) {
    const std::optional<std::string> sourcePath = gw_url_file_path(source);
    if (!sourcePath || !gw_url_file_path(destination)) {
        gw_syslog(log::Level::Error, "gw_url_get CFURLCopyFileSystemPath failed");
        return transfer.fail(std::nullopt, gw_word(GWCopyError::Unexpected));
    }
    FdCloser in{openSource(*sourcePath)};
    if (in.fd < 0) {
        return transfer.fail(std::nullopt, 0);
    }
    struct stat sourceStatus {};
    if (keepSourceTimes && fstat(in.fd, &sourceStatus) != 0) {
        return transfer.fail(std::nullopt, 0);
    }
    ChunkReader read = [fd = in.fd](std::uint8_t* buffer, std::size_t length, bool&) -> long {
        for (;;) {
            const ssize_t got = ::read(fd, buffer, length);
            if (got >= 0 || errno != EINTR) {
                return got;
            }
        }
    };
    return copyBody(transfer, read, {}, 0, destination, expectedMAC, expectedSize,
                    keepSourceTimes ? &sourceStatus : nullptr);
}

struct StreamFree {
    void operator()(KVQCFReadStream* stream) const { KVQCFReadStreamFree(stream); }
};
using Stream = std::unique_ptr<KVQCFReadStream, StreamFree>;

// The outcome of answering a challenge: go on with another attempt, or stop with the result.
std::optional<std::uint8_t>
answerChallenge(Transfer& transfer, std::optional<GWAuthentication>& slot,
                const std::optional<KVQHTTPResponseHeader>& header, std::string_view field,
                const Endpoint& target, const std::string& user, const std::string& password,
                int& retries, bool& appliedInAdvance,
                std::optional<KVQHTTPCredentials>& credentials, std::uint32_t errorWord) {
    if (user.empty() || retries >= kRetriesPerRequest) {
        return transfer.fail(errorWord, std::nullopt);
    }
    ++retries;
    if (!slot || !slot->appliesTo(target.host, target.port)) {
        slot = authenticationOf(header, field, target);
    }
    if (!slot) {
        if (appliedInAdvance) {
            slot = authenticationOf(header, field, target);
        }
        if (!slot) {
            return transfer.fail(errorWord, std::nullopt);
        }
    }
    credentials = KVQHTTPCredentials{slot->scheme, user, password};
    if (transfer.cancels(0)) {
        return std::uint8_t{1};
    }
    appliedInAdvance = false;
    return std::nullopt;
}

std::uint8_t fetchHttp(Transfer& transfer, const std::string& source, const std::string& user,
                       const std::string& password, const pl::Dictionary* proxy,
                       const std::string& destination, std::uint32_t expectedMAC,
                       std::uint32_t expectedSize) {
    if (!gw_url_file_path(destination)) {
        gw_syslog(log::Level::Error, "gw_url_get CFURLCopyFileSystemPath failed");
        return transfer.fail(gw_word(GWDownloadError::Unexpected), std::nullopt);
    }
    const std::optional<Endpoint> origin = endpointOf(source);
    if (!origin || origin->host.empty() || origin->hasUser) {
        return transfer.fail(8, std::nullopt);
    }
    const bool vendorHost = gw_url_is_vendor_host(origin->host);
    const std::string proxyUser = proxy != nullptr ? dictionaryString(*proxy, kGWProxyUser) : "";
    const std::string proxyPassword =
        proxy != nullptr ? dictionaryString(*proxy, kGWProxyPassword) : "";
    const std::string userAgent = gw_url_user_agent(user, bundleVersion());
    std::vector<std::uint8_t> buffer(kChunk);
    std::string url = source;
    int redirects = 0;
    bool timedOut = false;
    for (bool firstRequest = true;; firstRequest = false) {
        const std::optional<Endpoint> target = endpointOf(url);
        if (!target || target->host.empty()) {
            return transfer.fail(redirects > 0 ? 4 : 8, std::nullopt);
        }
        const Endpoint proxyTarget =
            proxy != nullptr ? proxyEndpoint(*proxy, url.starts_with("https:")) : Endpoint{};
        KVQHTTPMessage message;
        message.url = url;
        message.server = inAdvance(serverSlot, *target, user, password);
        bool serverInAdvance = message.server.has_value();
        bool proxyInAdvance = false;
        if (proxy != nullptr && !proxyUser.empty()) {
            message.proxy = inAdvance(proxySlot, proxyTarget, proxyUser, proxyPassword);
            proxyInAdvance = message.proxy.has_value();
        }
        if (firstRequest) {
            message.headers.emplace_back("User-Agent", userAgent);
        }
        int serverRetries = 0;
        int proxyRetries = 0;
        for (;;) {
            Stream stream(KVQCFReadStreamCreateForHTTPRequest(nullptr, message));
            if (!stream) {
                gw_syslog(log::Level::Error, "gw_url_get CFReadStreamCreateForHTTPRequest failed");
                return transfer.fail(gw_word(GWDownloadError::Unexpected), std::nullopt);
            }
            if (proxy != nullptr) {
                KVQCFReadStreamSetProperty(stream.get(), KVQStreamProperty::HTTPProxy,
                                           pl::Value(*proxy));
            }
            KVQCFReadStreamSetProperty(stream.get(), KVQStreamProperty::HTTPShouldAutoredirect,
                                       pl::Value(false));
            KVQCFReadStreamSetProperty(
                stream.get(), KVQStreamProperty::HTTPAttemptPersistentConnection, pl::Value(true));
            KVQCFReadStreamOpen(stream.get());
            ChunkReader read = [&transfer, raw = stream.get()](
                                   std::uint8_t* into, std::size_t length, bool& stalled) -> long {
                const long got = KVQCFReadStreamRead(raw, into, length,
                                                     [&transfer] { return !transfer.cancels(0); });
                if (got < 0) {
                    const KVQStreamError error = KVQCFReadStreamGetError(raw);
                    stalled =
                        error.domain == KVQStreamErrorDomain::Posix && error.code == ETIMEDOUT;
                }
                return got;
            };
            // One read: it waits for the answer and gives what has come of the body.
            const long firstLength = read(buffer.data(), buffer.size(), timedOut);
            if (firstLength < 0) {
                if (*transfer.cancelled) {
                    return 1;
                }
                const KVQStreamError error = KVQCFReadStreamGetError(stream.get());
                return transfer.fail(timedOut                                     ? 2
                                     : error.domain == KVQStreamErrorDomain::HTTP ? 4
                                                                                  : 3,
                                     std::nullopt);
            }
            const std::optional<KVQHTTPResponseHeader> header =
                KVQCFReadStreamCopyProperty(stream.get(), KVQStreamProperty::HTTPResponseHeader);
            if (!header) {
                return transfer.fail(4, std::nullopt);
            }
            const int status = header->status;
            if (status == 407) {
                KVQCFReadStreamClose(stream.get());
                if (proxy == nullptr) {
                    return transfer.fail(1, std::nullopt);
                }
                if (auto end = answerChallenge(transfer, proxySlot, header, "Proxy-Authenticate",
                                               proxyTarget, proxyUser, proxyPassword, proxyRetries,
                                               proxyInAdvance, message.proxy, 1)) {
                    return *end;
                }
                continue;
            }
            if (status == 401) {
                KVQCFReadStreamClose(stream.get());
                if (auto end = answerChallenge(transfer, serverSlot, header, "WWW-Authenticate",
                                               *target, user, password, serverRetries,
                                               serverInAdvance, message.server, 0)) {
                    return *end;
                }
                continue;
            }
            if (status >= 400) {
                return transfer.fail(status == 404 ? (vendorHost ? 0 : 8) : 4, std::nullopt);
            }
            if (status >= 300) {
                if (++redirects > kRedirectLimit) {
                    return transfer.fail(4, std::nullopt);
                }
                const std::optional<std::string> location = header->field("Location");
                const std::optional<std::string> next =
                    location ? gw_url_redirect_target(*location) : std::nullopt;
                if (!next) {
                    return transfer.fail(4, std::nullopt);
                }
                if (transfer.cancels(0)) {
                    return 1;
                }
                KVQCFReadStreamClose(stream.get());
                url = *next;
                break;
            }
            std::vector<std::uint8_t> first;
            first.swap(buffer);
            return copyBody(transfer, read, std::move(first), firstLength, destination, expectedMAC,
                            expectedSize, nullptr);
        }
    }
}

} // namespace

std::uint8_t gw_url_get(const GWUrlRequest& request, GWUrlOutcome& outcome) {
    Transfer transfer{request.progressContext, request.progress, &outcome.cancelled,
                      &outcome.downloadError, &outcome.copyError};
    outcome.cancelled = false;
    if (request.http) {
        return fetchHttp(transfer, request.source, request.user, request.password, request.proxy,
                         request.destination, request.expectedMAC, request.expectedSize);
    }
    return copyFile(transfer, request.source, request.destination, request.keepSourceTimes,
                    request.expectedMAC, request.expectedSize);
}

void gw_url_forget_authentication() {
    serverSlot.reset();
    proxySlot.reset();
}

} // namespace tavrel::autoupdate
