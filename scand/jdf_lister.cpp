/*
 * Files each reported data file by name and keeps an MD5 text for those that qualify, then folds
 * the texts into one overall checksum. The names live in the scan kit's lister and the texts in a
 * list beside it, so clear() must empty both before another load. Sorting before the final digest
 * makes the result independent of the order in which files were reported.
 */
#include "scand/jdf_lister.h"

#include "platform/posix/unique_fd.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

namespace tavrel::scand {
namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// The format may yield at most two characters per byte, as the buffer holds two and the
// terminator. Zero padding keeps the width fixed: byte 10 gives "0a", not "a".
std::string hexOf(const unsigned char* bytes, unsigned size, const char* format) {
    std::string text;
    char digits[3];
    for (unsigned i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, format, bytes[i]);
        text += digits;
    }
    return text;
}

Digest newMd5() {
    Digest digest(EVP_MD_CTX_new());
    if (digest == nullptr || EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    return digest;
}

// Ends the digest: the context takes no more data afterwards. MD5 yields 16 bytes, hence 32
// digits.
std::string finish(Digest& digest, const char* format) {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(digest.get(), bytes, &size);
    return hexOf(bytes, size, format);
}

} // namespace

std::string md5OfFile(const std::string& path) {
    Digest digest = newMd5();
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file) {
        // Streamed: data files can be large, and nothing needs them whole in memory.
        std::array<unsigned char, 64 * 1024> buffer;
        for (;;) {
            const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
            // A signal may interrupt a read before any byte arrives; without the retry the digest
            // would stop short.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(got));
        }
    }
    return finish(digest, "%02x");
}

void ZTKJDFLister::clear() {
    names_.clear();
    jdfChecksum_.clear();
}

void ZTKJDFLister::addJDF(std::string_view path, std::uint32_t state, std::uint32_t type) {
    names_.addJDF(path, state);
    // Files of other states or types are still named, so the checksums do not pair up by index
    // with the names.
    if ((state == scankit::kJDFStateInUse || state == scankit::kJDFStateOutdated) &&
        type == kJDFTypeChecksummed) {
        addChecksum(std::string(path));
    }
}

void ZTKJDFLister::addChecksum(const std::string& path) {
    // Duplicates are kept: a file added twice counts twice in the overall checksum.
    jdfChecksum_.push_back(md5OfFile(path));
}

std::string ZTKJDFLister::getChecksum() const {
    // Sorts a copy, so jdfChecksum() keeps the order of arrival.
    std::vector<std::string> sorted = jdfChecksum_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return ::strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    // With no texts this ends as the MD5 of no bytes; with two, 64 bytes are digested.
    Digest digest = newMd5();
    for (const std::string& text : sorted) {
        std::string upper = text.substr(0, 32);
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // Each text contributes exactly 32 bytes; a shorter one is padded with zero bytes.
        upper.resize(32, '\0');
        EVP_DigestUpdate(digest.get(), upper.data(), upper.size());
    }
    return finish(digest, "%02X");
}

std::string ZTKJDFLister::getSortedJDFListing() {
    return names_.getSortedJDFListing();
}

std::vector<std::string> ZTKJDFLister::getSortedJDFArray() const {
    return names_.inUseThenOutdated();
}

} // namespace tavrel::scand
