/*
 * Reads a signed manifest, checks its signature and certificate path, and only then parses the
 * file lines it carries. verify::open drives this: the raw bytes pass through a ByteStream into
 * body, signature and certificates, verify_all checks them, and a second ByteStream over the body
 * yields the file list. Readers report bad input by failing the stream, after which further reads
 * do nothing; open turns that into an exception with a code. The file list can be reached only
 * once the state is valid.
 */
#include "autoupdate/verify/verification_tool.h"

#include "autoupdate/verify/file_digest.h"
#include "autoupdate/verify/verification_tool_crypto.h"
#include "autoupdate/verify/verify_exceptions.h"
#include "platform/posix/bounded_read.h"

#include <charconv>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <unistd.h>

namespace tavrel::VerificationTool {
namespace {

using verify_exceptions::CertificateTracker;
using verify_exceptions::ve_badcert;
using verify_exceptions::ve_badsig;
using verify_exceptions::ve_crypt;
using verify_exceptions::ve_file;

// Manifests list a few thousand files; this is far above any real one.
constexpr std::size_t kMaxManifestBytes = std::size_t{64} << 20;
constexpr std::size_t kSha1HexDigits = 40;
constexpr std::size_t kSha256HexDigits = 64;
// As the upper limit of a Match this leaves the length bounded by the input alone.
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

bool char_class_decimal(char c) {
    return c >= '0' && c <= '9';
}

// A mismatch fails the stream, and the next round returns. The bytes read so far are not put back,
// so this cannot be used to try alternatives.
void expectLiteral(ByteStream& in, std::string_view literal) {
    for (const char c : literal) {
        if (in.fail()) {
            return;
        }
        if (in.get() != static_cast<unsigned char>(c)) {
            in.setFail();
        }
    }
}

// One certificate block; its PEM text, or "" when the stream failed.
std::string readCertificateBlock(ByteStream& in, std::string& base64) {
    // When the stream has already failed, the base64 reader still clears its text. The caller can
    // therefore take an empty base64 as "no block", with no leftovers from an earlier one.
    expectLiteral(in, kCertificateBegin);
    in >> Match_base64{base64};
    expectLiteral(in, kCertificateEnd);
    if (in.fail()) {
        return "";
    }
    return std::string(kCertificateBegin) + base64 + std::string(kCertificateEnd);
}

// "\" becomes "/"; an empty or absolute path or a ".." component is refused, so that no listed
// path can name anything outside the package folder.
bool normalisePath(std::string& path) {
    // The conversion has to come before the split: "Contents\..\x" has no "/" and would otherwise
    // pass as one harmless-looking component.
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        // Whole components are compared, so "a..b" passes. For "b/../x" the first round sees "b"
        // and the second, from 2 to 4, sees ".." and refuses.
        const std::string_view component =
            std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
        if (component == "..") {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

// Reads one line of the form "path" size digest. There is no early exit, because reads on a failed
// stream do nothing; the single check at the end covers each step, and an entry is added only when
// the whole line is good.
bool readFileLine(ByteStream& in, std::vector<file_info>& files) {
    in.get(); // the opening double quote
    std::string path;
    std::string sizeText;
    std::string digest;
    in >> Match{char_class_file, 0, kUnlimited, path};
    expectLiteral(in, "\" ");
    in >> Match{char_class_decimal, 1, 10, sizeText};
    expectLiteral(in, " ");
    in >> Match{char_class_hex, 0, kSha256HexDigits, digest};
    expectLiteral(in, "\n");
    std::uint32_t size = 0;
    // Ten digits can still exceed 32 bits: 4294967296 is reported as out of range. The error code
    // must therefore be checked, as the size would stay 0.
    const auto parsed = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
    // The digest reader accepts up to 64 digits, so a length such as 50 gets this far and is
    // refused here.
    if (in.fail() || parsed.ec != std::errc{} || !normalisePath(path) ||
        (digest.size() != kSha1HexDigits && digest.size() != kSha256HexDigits)) {
        in.setFail();
        return false;
    }
    files.emplace_back(std::move(path), size, std::move(digest));
    return true;
}

void skipComment(ByteStream& in) {
    // The line feed is consumed too, so the next line starts at the stream's position. A comment
    // cut off by the end of the bytes fails the stream.
    for (int c = in.get(); c != '\n' && !in.fail(); c = in.get()) {
    }
}

bool canOpenForReading(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path names a pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Clears the tracker when a verification starts and when it ends, however it ends.
class TrackerScope {
  public:
    TrackerScope() { CertificateTracker::GetInstance().Clear(); }
    ~TrackerScope() { CertificateTracker::GetInstance().Clear(); }
    TrackerScope(const TrackerScope&) = delete;
    TrackerScope& operator=(const TrackerScope&) = delete;
};

} // namespace

// Looking past the end does not fail the stream, while get() there does. The cast keeps byte 0xFF
// at 255, distinct from the -1 that means the end.
int ByteStream::peek() {
    if (position_ >= bytes_.size()) {
        atEnd_ = true;
        return -1;
    }
    return static_cast<unsigned char>(bytes_[position_]);
}

int ByteStream::get() {
    const int c = peek();
    if (c < 0) {
        failed_ = true;
    } else {
        ++position_;
    }
    return c;
}

bool char_class_file(char c) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative or
    // above 0x7e. The backslash is allowed, since normalisePath converts it later.
    if (c < 0x20 || c > 0x7e) {
        return false;
    }
    return std::string_view("\"*:<>?|").find(c) == std::string_view::npos;
}

bool char_class_hex(char c) {
    // Capital letters are refused, so a digest has one spelling.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool char_class_base64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

bool char_literal_eq(char c) {
    return c == '=';
}

// The delimiter is consumed but not returned. If it never comes, the text stays empty and the
// stream has failed.
ByteStream& operator>>(ByteStream& in, Get_upto&& reader) {
    reader.text.clear();
    if (in.fail()) {
        return in;
    }
    std::string found;
    // Reads up to each line feed, as a line reader would, and stops once the text collected ends
    // with the delimiter; the end of the bytes first fails.
    for (;;) {
        const int c = in.get();
        if (c < 0) {
            return in;
        }
        found.push_back(static_cast<char>(c));
        if (found.size() >= reader.delimiter.size() && found.ends_with(reader.delimiter)) {
            found.resize(found.size() - reader.delimiter.size());
            reader.text = std::move(found);
            return in;
        }
    }
}

ByteStream& operator>>(ByteStream& in, Match&& reader) {
    reader.text.clear();
    if (in.fail()) {
        return in;
    }
    for (int c = in.peek(); c >= 0 && reader.inClass(static_cast<char>(c)); c = in.peek()) {
        // One character too many is a failure, not a place to stop: with a limit of 10, an
        // eleventh digit fails the stream. A character outside the class is left unread for the
        // next reader.
        if (reader.text.size() == reader.most) {
            in.setFail();
            return in;
        }
        reader.text.push_back(static_cast<char>(in.get()));
    }
    if (reader.text.size() < reader.least) {
        in.setFail();
    }
    return in;
}

// Collects a base64 block with its line feeds. For "QUJD\nQQ\n==\n-" two rounds gather the two
// lines, the "=" seen after the second line feed starts the padding, and the "-" stays unread.
ByteStream& operator>>(ByteStream& in, Match_base64&& reader) {
    reader.text.clear();
    std::string block;
    bool firstLine = true;
    while (!in.fail()) {
        std::string run;
        in >> Match{char_class_base64, 0, kMaxBase64Line, run};
        if (in.fail()) {
            break;
        }
        // No base64 characters at the start of a line end an unpadded block; on the first line
        // they mean there is no block at all.
        if (run.empty()) {
            if (firstLine) {
                in.setFail();
                break;
            }
            reader.text = std::move(block);
            return in;
        }
        block += run;
        int next = in.peek();
        if (next == '\n') {
            block.push_back(static_cast<char>(in.get()));
            firstLine = false;
            // Looking again after the line feed is what lets the padding stand on a line of its
            // own.
            next = in.peek();
        } else if (next != '=') {
            in.setFail();
            break;
        }
        if (next == '=') {
            // Padding ends the block, also right after a first and only line.
            std::string padding;
            in >> Match{char_literal_eq, 1, 2, padding};
            expectLiteral(in, "\n");
            if (in.fail()) {
                break;
            }
            reader.text = block + padding + "\n";
            return in;
        }
    }
    return in;
}

ByteStream& operator>>(ByteStream& in, digest_file_buffer& manifest) {
    std::string body;
    std::string signature;
    in >> Get_upto{kBodyDelimiter, body};
    in >> Match_base64{signature};
    expectLiteral(in, kSignatureEnd);
    // This comes before the stream check, so a body without a delimiter, or a signature line that
    // is too long, is reported as a bad signature and not as a layout error.
    if (signature.empty()) {
        throw ve_badsig();
    }
    std::string base64;
    const std::string certificate = readCertificateBlock(in, base64);
    // An earlier failure, such as a wrong signature end marker, also arrives here with empty
    // base64 and is reported as a bad certificate.
    if (base64.empty()) {
        const CertificateTracker& tracker = CertificateTracker::GetInstance();
        throw ve_badcert(tracker.subjects(), tracker.problems());
    }
    std::vector<std::string> chain;
    while (!in.fail() && in.peek() == '-') {
        chain.push_back(readCertificateBlock(in, base64));
    }
    // Nothing may follow the last certificate block.
    if (!in.fail() && in.peek() >= 0) {
        in.setFail();
    }
    if (in.fail()) {
        return in;
    }
    // The signature covers the body with its final line feed, so one is added to the text found
    // before the delimiter. The fields are set only after the whole layout was read, so a failed
    // read leaves them alone.
    manifest.body = std::move(body) + "\n";
    manifest.signature = std::move(signature);
    manifest.certificate = certificate;
    manifest.chain = std::move(chain);
    return in;
}

ByteStream& operator>>(ByteStream& in, digest_file_body& body) {
    std::vector<file_info> files;
    // Each round starts at the beginning of a line and decides by its first byte; an empty line
    // shows up as a line feed and ends the loop.
    while (in.good()) {
        const int c = in.peek();
        if (c == '"') {
            readFileLine(in, files);
        } else if (c == '#') {
            skipComment(in);
        } else {
            break;
        }
    }
    if (!in.fail() && in.peek() >= 0) {
        in.setFail(); // an empty line, or anything else that is no file line or comment
    }
    if (!in.fail()) {
        body.files = std::move(files);
    }
    return in;
}

bool digest_buffer_checker::verify_all(const std::string& trustAnchorPath,
                                       const std::string& revocationListPath) {
    using namespace VerificationToolCrypto;
    const TrackerScope tracker;
    const X509Ptr signer = X509_decode(certificate);
    if (!signer) {
        throw ve_crypt("Decoding certificate");
    }
    const EvpPkeyPtr key(X509_get_pubkey(signer.get()));
    if (!key) {
        throw ve_crypt("Getting public key from certificate");
    }
    // The signature is checked before the chain is decoded, so a manifest with both faults reports
    // the signature.
    verify_signature(body, base64_decode(signature), key.get());
    std::vector<X509Ptr> decoded;
    // These pointers borrow from decoded, which has to live until the path check has returned.
    std::vector<X509*> members;
    for (const std::string& pem : chain) {
        decoded.push_back(X509_decode(pem));
        if (!decoded.back()) {
            throw ve_crypt("Decoding certificate in chain");
        }
        members.push_back(decoded.back().get());
    }
    return verify_certificate_path(signer.get(), trustAnchorPath, members, revocationListPath);
}

// Returns 0 for a match, 2 for a missing file and 1 for any other mismatch.
int file_info::verify_file(const std::string& folderPrefix) const {
    const FileCheck check = checkListedFile(folderPrefix, path, size, digest);
    if (check == FileCheck::Missing) {
        return 2;
    }
    return check == FileCheck::Matches ? 0 : 1;
}

void verify::open(const std::string& manifestPath, const std::string& trustAnchorPath,
                  const std::string& revocationListPath) {
    // Resetting first means that an object opened before does not stay valid, or keep its old
    // files, when a second open fails.
    state = kStateConstructed;
    files.clear();
    // Checking the trust files up front reports an absent one as code 3 with its own path. An
    // empty revocation list path skips its check.
    if (!canOpenForReading(trustAnchorPath)) {
        throw ve_file(3, trustAnchorPath);
    }
    if (!revocationListPath.empty() && !canOpenForReading(revocationListPath)) {
        throw ve_file(3, revocationListPath);
    }
    const BoundedRead manifest =
        readRegularFile(manifestPath, kMaxManifestBytes, LinkPolicy::DoNotFollow);
    if (!manifest) {
        state = 3;
        throw ve_file(3, manifestPath);
    }
    ByteStream in(std::string_view(reinterpret_cast<const char*>(manifest.bytes.data()),
                                   manifest.bytes.size()));
    in >> static_cast<digest_file_buffer&>(*this);
    if (in.fail()) {
        state = 4;
        throw ve_file(4, manifestPath);
    }
    verify_all(trustAnchorPath, revocationListPath);
    // When verify_all throws, this point is not reached: the file list stays empty and the state
    // stays at kStateConstructed.
    ByteStream bodyIn(body);
    bodyIn >> static_cast<digest_file_body&>(*this);
    if (bodyIn.fail()) {
        state = 8;
        throw ve_file(8, manifestPath);
    }
    // The one place where the state becomes valid, after each step has passed.
    state = kStateValid;
}

void verify::require_valid() const {
    if (state != kStateValid) {
        throw std::logic_error(
            "VersionTool::version, method called when version file is not valid");
    }
}

std::vector<file_info>::const_iterator verify::files_begin() const {
    // The iterators point into files, so a later open() on the same object invalidates them.
    require_valid();
    return files.begin();
}

std::vector<file_info>::const_iterator verify::files_end() const {
    require_valid();
    return files.end();
}

} // namespace tavrel::VerificationTool
