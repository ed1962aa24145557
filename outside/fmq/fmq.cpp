// The stand-in of the outside update library: a vendor repository read over HTTP(S).
//
// updateAvailable reads "<repository>/<productIDs>/<alwaysUse>/index" and compares its version
// with localVersion; downloadUpdate empties distributionDirectory and fetches every file the
// index lists into it, each checked against the index's size and SHA-256 and told to the callback
// as "D<path>" with its byte count. Files are created below the distribution directory one
// folder at a time, never through a link and never over anything already there.
#include "outside/fmq/fmq_index.h"
#include "outside/fmq/fmq_transfer.h"
#include "outside/fmq/updater_wrapper.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/write_all.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <openssl/evp.h>
#include <sys/stat.h>

namespace tavrel::fmq {
namespace {

namespace fs = std::filesystem;

// What the library takes of its configuration; `problem` names what makes it unusable.
struct Settings {
    std::string repository; // without a trailing "/"
    std::string productID;
    std::string tag;
    std::string distribution;
    // Absent when the configuration has no such string; updateAvailable then takes any valid index
    // as an update.
    std::optional<std::string> localVersion;
    FMQTransferSettings transfer;
    // Empty means usable. The fields above may be partly unset otherwise, so readIndex looks at
    // this one before it builds a URL.
    std::string problem;
};

const std::string* stringOf(const pl::Dictionary& dictionary, const char* key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : found->second.ifString();
}

// A value that names one folder of the repository: anything else could move the URL elsewhere.
bool usablePart(const std::string* value) {
    // "." and ".." are named because URL escaping leaves dots as they are. A "/" needs no test:
    // fmq_escape_part turns it into "%2F".
    return value != nullptr && !value->empty() && *value != "." && *value != "..";
}

// Checks the four required values in turn and keeps only the first problem found. It is answered
// later, when readIndex turns it into kFMQBadConfiguration.
Settings settingsOf(const pl::Dictionary& configuration) {
    Settings settings;
    const std::string* repository = stringOf(configuration, kFMQRepository);
    const std::string* productID = stringOf(configuration, kFMQProductIDs);
    const std::string* tag = stringOf(configuration, kFMQAlwaysUse);
    const std::string* distribution = stringOf(configuration, kFMQDistributionDirectory);
    if (repository == nullptr ||
        !(repository->starts_with("http://") || repository->starts_with("https://"))) {
        settings.problem = "no http or https repository";
    } else if (!usablePart(productID)) {
        settings.problem = "no product identifier";
    } else if (!usablePart(tag)) {
        settings.problem = "no warehouse tag";
    } else if (distribution == nullptr || !distribution->starts_with("/")) {
        settings.problem = "no distribution directory";
    } else {
        settings.repository = *repository;
        // folderURL adds its own "/" after the repository, so "repo//" has to become "repo" or the
        // URL would hold empty folders.
        while (settings.repository.ends_with("/")) {
            settings.repository.pop_back();
        }
        settings.productID = *productID;
        settings.tag = *tag;
        settings.distribution = *distribution;
    }
    if (const std::string* version = stringOf(configuration, kFMQLocalVersion)) {
        settings.localVersion = *version;
    }
    if (const auto found = configuration.find(kFMQProxy); found != configuration.end()) {
        if (const pl::Dictionary* proxy = found->second.ifDictionary()) {
            settings.transfer.proxy = *proxy;
        }
    }
    if (const auto found = configuration.find(kFMQCredentials); found != configuration.end()) {
        if (const pl::Dictionary* credentials = found->second.ifDictionary()) {
            const std::string* user = stringOf(*credentials, "username");
            const std::string* password = stringOf(*credentials, "password");
            // A missing half becomes the empty string; the transfer sends credentials as soon as
            // either half is not empty.
            settings.transfer.user = user != nullptr ? *user : "";
            settings.transfer.password = password != nullptr ? *password : "";
        }
    }
    return settings;
}

std::string hexOf(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        // High half first: byte 0xAF gives "af", the same order in which the index writes its
        // digests.
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

// Creates `path` (a safe relative path) below `folder` for writing, making its missing folders;
// never through a link, never over anything already there. Answers errno's cause on failure.
UniqueFd createBelow(int folder, const std::string& path, int& cause) {
    // A duplicate, because `current` is replaced on the way down while the caller's folder has to
    // stay open for the next file.
    UniqueFd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    // For "a/b/c.txt" the loop makes and enters "a", then "b", and leaves `start` at "c.txt".
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         start = slash + 1, slash = path.find('/', start)) {
        const std::string part = path.substr(start, slash - start);
        // EEXIST is expected, as an earlier file may have made the same folder. Whether a folder
        // really stands there is settled by the openat below.
        if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
            cause = errno;
            return {};
        }
        UniqueFd next(
            ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            cause = errno;
            return {};
        }
        current = std::move(next);
    }
    // Two paths that differ only in case pass the index's duplicate check; on a file system that
    // ignores case, O_EXCL makes the second fail here with EEXIST.
    UniqueFd file(::openat(current.get(), path.substr(start).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) {
        cause = errno;
    }
    return file;
}

// Keeps one configuration, the index read last and a cancel flag shared with its transfer. Results
// travel as kFMQ codes, with the longer text left in details_. Nothing here sets the flag back, so
// a cancelled updater stays cancelled.
class VendorUpdater final : public UpdaterWrapper {
  public:
    explicit VendorUpdater(Settings settings)
        : settings_(std::move(settings)), transfer_(settings_.transfer, cancelled_) {}

    void progressUser(void* user) override { user_ = user; }
    void callback(ProgressCallback callback) override { callback_ = callback; }

    // Reads the index afresh on each call and keeps it, so a following downloadUpdate fetches the
    // files of the version just compared.
    int updateAvailable() override {
        if (const int read = readIndex(); read != kFMQSuccess) {
            return read;
        }
        // `offered` has a value here, since fmq_parse_index gives no index when its first line is
        // not a version. The installed version has no such guarantee.
        const auto offered = fmq_parse_version(index_->version);
        const auto installed =
            settings_.localVersion ? fmq_parse_version(*settings_.localVersion) : std::nullopt;
        // Without a readable installed version every distribution is news.
        return !installed || fmq_version_newer(*offered, *installed) ? kFMQUpdateAvailable
                                                                     : kFMQUpToDate;
    }

    // Fetches the files in index order and stops at the first failure, leaving what was already
    // written. When no index is kept it reads one first, so an unreadable repository ends the call
    // before the old distribution is removed.
    int downloadUpdate() override {
        if (!index_) {
            if (const int read = readIndex(); read != kFMQSuccess) {
                return read;
            }
        }
        UniqueFd folder;
        if (const int prepared = prepareDistribution(folder); prepared != kFMQSuccess) {
            return prepared;
        }
        for (const FMQIndexEntry& listed : index_->entries) {
            // Covers both a callback that answered 0 and a cancel from outside; while a file is
            // being read, the transfer watches the same flag.
            if (cancelled_.load()) {
                return fail(kFMQCancelled, "cancelled");
            }
            if (const int fetched = fetch(folder.get(), listed); fetched != kFMQSuccess) {
                return fetched;
            }
            // Told only once the file has passed its size and digest checks.
            const std::string event = "D" + listed.path;
            if (callback_ != nullptr && callback_(this, user_, event.c_str(), listed.size) == 0) {
                cancelled_ = true;
            }
        }
        // The loop looks at the flag before a file, so a cancel during the last callback is caught
        // only here.
        return cancelled_.load() ? fail(kFMQCancelled, "cancelled") : kFMQSuccess;
    }

    std::string stringFromResult(int result) override { return fmq_result_text(result); }
    std::string getErrorDetails() override { return details_; }

  protected:
    void cancelOperation() override { cancelled_ = true; }

  private:
    // Hands `result` back so that callers can fail in one statement. A later success does not
    // clear details_, so the text belongs to the last failure.
    int fail(int result, std::string details) {
        details_ = std::move(details);
        return result;
    }

    // Product "a b" and tag "x" give "repo/a%20b/x/"; the closing "/" lets callers append a name
    // directly.
    std::string folderURL() const {
        return settings_.repository + "/" + fmq_escape_part(settings_.productID) + "/" +
               fmq_escape_part(settings_.tag) + "/";
    }

    // Clears index_ first, so a failed read cannot leave the previous index behind for
    // downloadUpdate.
    int readIndex() {
        index_.reset();
        if (!settings_.problem.empty()) {
            return fail(kFMQBadConfiguration, settings_.problem);
        }
        std::string text;
        const FMQReadOutcome read =
            transfer_.get(folderURL() + "index", [&](std::string_view chunk) {
                // Tested before the append, so `text` never grows past 16 MiB (16 << 20 bytes),
                // however much the server sends.
                if (text.size() + chunk.size() > kFMQIndexLimit) {
                    return kFMQInvalidIndex;
                }
                text.append(chunk);
                return kFMQSuccess;
            });
        if (read.result == kFMQInvalidIndex) {
            return fail(kFMQInvalidIndex, "the index is larger than the library reads");
        }
        if (read.result != kFMQSuccess) {
            // The transfer reports a 404 as a server error; only for the index does it mean that
            // the product is not there. A 404 on a listed file stays kFMQServerError.
            return fail(read.status == 404 ? kFMQNoIndex : read.result, read.details);
        }
        std::string why;
        index_ = fmq_parse_index(text, &why);
        if (!index_) {
            return fail(kFMQInvalidIndex, why);
        }
        return kFMQSuccess;
    }

    // The distribution directory, emptied: a tree left by an earlier download would be taken
    // for part of this one.
    int prepareDistribution(UniqueFd& folder) {
        std::error_code error;
        fs::remove_all(settings_.distribution, error);
        if (!error) {
            fs::create_directories(settings_.distribution, error);
        }
        if (error) {
            return fail(kFMQWriteFailed, settings_.distribution + ": " + error.message());
        }
        // Files are created relative to this descriptor, and O_NOFOLLOW refuses a link that took
        // the directory's place after it was made.
        folder = UniqueFd(::open(settings_.distribution.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            return fail(kFMQWriteFailed, settings_.distribution + ": " + std::strerror(errno));
        }
        return kFMQSuccess;
    }

    // Streams the body through one sink that counts, hashes and writes. A file that fails is not
    // removed, so only kFMQSuccess from downloadUpdate tells that the tree is complete.
    int fetch(int folder, const FMQIndexEntry& listed) {
        int cause = 0;
        const UniqueFd file = createBelow(folder, listed.path, cause);
        if (!file) {
            return fail(kFMQWriteFailed, listed.path + ": " + std::strerror(cause));
        }
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                       EVP_MD_CTX_free);
        if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
            return fail(kFMQWriteFailed, listed.path + ": no SHA-256");
        }
        std::uint64_t received = 0;
        int writeCause = 0;
        const FMQReadOutcome read =
            transfer_.get(folderURL() + fmq_escape_path(listed.path), [&](std::string_view chunk) {
                // Counted before hashing and writing: with a listed size of 10 and two chunks of
                // 6, the first is written and the second makes 12 and ends the read.
                received += chunk.size();
                if (received > listed.size) {
                    return kFMQFileMismatch; // no more than the index promised reaches the disk
                }
                EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
                if (!writeAll(file.get(), chunk)) {
                    // Saved at once, because libcurl's own calls may change errno before the
                    // transfer returns.
                    writeCause = errno;
                    return kFMQWriteFailed;
                }
                return kFMQSuccess;
            });
        // The transfer makes neither kFMQFileMismatch nor kFMQWriteFailed itself, so both codes
        // can only come from the sink above.
        if (read.result == kFMQFileMismatch) {
            return fail(read.result, listed.path + ": larger than the index says");
        }
        if (read.result == kFMQWriteFailed) {
            return fail(read.result, listed.path + ": " + std::strerror(writeCause));
        }
        if (read.result != kFMQSuccess) {
            return fail(read.result, read.details);
        }
        std::array<std::uint8_t, 32> got{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(digest.get(), got.data(), &length);
        // The sink stops a file that is too long; one that is too short shows only here. An empty
        // file passes with 0 bytes and the digest of no data.
        if (received != listed.size) {
            return fail(kFMQFileMismatch, listed.path + ": " + std::to_string(received) +
                                              " bytes, the index says " +
                                              std::to_string(listed.size));
        }
        if (got != listed.sha256) {
            return fail(kFMQFileMismatch, listed.path + ": SHA-256 " + hexOf(got) +
                                              ", the index says " + hexOf(listed.sha256));
        }
        return kFMQSuccess;
    }

    Settings settings_;
    // Must stay declared before transfer_, which keeps a reference to it: members are built in
    // this order and destroyed in reverse.
    std::atomic<bool> cancelled_{false};
    FMQTransfer transfer_;
    void* user_ = nullptr;
    ProgressCallback callback_ = nullptr;
    std::optional<FMQIndex> index_;
    std::string details_;
};

} // namespace

// Gives an updater even for an unusable configuration; the problem comes out as a result of the
// first updateAvailable or downloadUpdate.
std::unique_ptr<UpdaterWrapper>
UpdaterWrapper::initWithConfiguration(const pl::Dictionary& configuration) {
    return std::make_unique<VendorUpdater>(settingsOf(configuration));
}

} // namespace tavrel::fmq
