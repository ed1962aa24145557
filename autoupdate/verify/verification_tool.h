// The signed manifest of an update package ("manifest.dat") and the checks made with it before
// the package is installed as root.
//
// The manifest is a body of file lines ("<path>" <size> <digest>) and comments, a base64
// signature over the body, the signer certificate and any further chain certificates. It is
// read from bytes in memory by readers that always end; a manifest is usable (files_begin) only
// once open() has read it whole, checked the signature and the chain, and read the body.
// Paths use "\" or "/" as separator and are kept with "/"; an empty or absolute path or a ".."
// component refuses the body. Digests are SHA-256 (64 hex digits) or SHA-1 (40).
// Not for: deciding what to install (gw_verify_package.h says which files must be present).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::VerificationTool {

inline constexpr std::string_view kBodyDelimiter = "\n-----BEGIN SIGNATURE-----\n";
inline constexpr std::string_view kSignatureEnd = "-----END SIGNATURE-----\n";
inline constexpr std::string_view kCertificateBegin = "-----BEGIN CERTIFICATE-----\n";
inline constexpr std::string_view kCertificateEnd = "-----END CERTIFICATE-----\n";
inline constexpr std::size_t kMaxBase64Line = 79;

// A read position over bytes with a stream's failure and end states: once failed, every reader
// reads nothing.
class ByteStream {
  public:
    explicit ByteStream(std::string_view bytes) : bytes_(bytes) {}

    // The next byte, or -1 at the end (which also sets the end state).
    int peek();
    // Consumes the next byte; -1 and the failure state at the end.
    int get();
    bool fail() const { return failed_; }
    bool eof() const { return atEnd_; }
    bool good() const { return !failed_ && !atEnd_; }
    void setFail() { failed_ = true; }
    std::size_t position() const { return position_; }

  private:
    std::string_view bytes_;
    std::size_t position_ = 0;
    bool failed_ = false;
    bool atEnd_ = false;
};

// Character classes.
bool char_class_file(char c);   // printable ASCII but '"', '*', ':', '<', '>', '?', '|'
bool char_class_hex(char c);    // '0'-'9', 'a'-'f'
bool char_class_base64(char c); // 'A'-'Z', 'a'-'z', '0'-'9', '+', '/'
bool char_literal_eq(char c);   // '='

// Text up to and without the first occurrence of delimiter, which is consumed; fails when the
// bytes end before it.
struct Get_upto {
    std::string_view delimiter;
    std::string& text;
};
// A run of characters of one class, of at least `least`; fails when the run goes past `most`.
struct Match {
    bool (*inClass)(char);
    std::size_t least;
    std::size_t most;
    std::string& text;
};
// A base64 block: lines of 1 to 79 characters, each with its line feed, optional "=" or "=="
// padding and a line feed; text receives it with its line feeds.
struct Match_base64 {
    std::string& text;
};

ByteStream& operator>>(ByteStream& in, Get_upto&& reader);
ByteStream& operator>>(ByteStream& in, Match&& reader);
ByteStream& operator>>(ByteStream& in, Match_base64&& reader);

class file_info {
  public:
    file_info(std::string path, std::uint32_t size, std::string digest)
        : path(std::move(path)), size(size), digest(std::move(digest)) {}

    // The listed file below folderPrefix: 0 a regular file (not a link) of the listed size and
    // digest, 1 anything else that is there, 2 nothing there (or no way to open it).
    int verify_file(const std::string& folderPrefix) const;

    std::string path; // "/" separators
    std::uint32_t size;
    std::string digest; // lower-case hexadecimal, 40 or 64 digits
};

// The parts of a manifest, as the manifest reader splits it.
struct digest_file_buffer {
    std::string body; // final line feed included
    std::string signature;
    std::string certificate; // PEM
    std::vector<std::string> chain;
};

struct digest_buffer_checker : digest_file_buffer {
    // Checks the signature over the body and the signer's chain; true or throws.
    bool verify_all(const std::string& trustAnchorPath, const std::string& revocationListPath);
};

struct digest_file_body {
    std::vector<file_info> files;
};

// Throw ve_badsig (no signature text) or ve_badcert (no signer certificate text); any other
// format error leaves the stream failed.
ByteStream& operator>>(ByteStream& in, digest_file_buffer& manifest);
// Leaves the stream failed when the body does not follow the format.
ByteStream& operator>>(ByteStream& in, digest_file_body& body);

enum : int { kStateConstructed = 1, kStateValid = 2 };

class verify : public digest_buffer_checker, public digest_file_body {
  public:
    // Reads and checks the manifest; throws a verify_exceptions exception on any failure.
    void open(const std::string& manifestPath, const std::string& trustAnchorPath,
              const std::string& revocationListPath);
    // Throws std::logic_error unless open() succeeded.
    void require_valid() const;
    std::vector<file_info>::const_iterator files_begin() const;
    std::vector<file_info>::const_iterator files_end() const;

    int state = kStateConstructed;
};

} // namespace tavrel::VerificationTool
