/*
 * Builds the printable text of each verification failure and gathers the certificate problems
 * behind a refused chain. Streaming a ve_base calls the output of its actual kind. A ve_crypt
 * empties the calling thread's OpenSSL error queue while it is constructed, and printing a
 * ve_badcert also clears the shared tracker, though the exception keeps its own copy.
 */
#include "autoupdate/verify/verify_exceptions.h"

#include <openssl/err.h>

namespace tavrel::verify_exceptions {
namespace {

constexpr std::size_t kErrorTextBytes = 512;

std::vector<std::string> takeCryptErrors() {
    std::vector<std::string> lines;
    const char* data = nullptr;
    int flags = 0;
    while (const unsigned long error =
               ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        char text[kErrorTextBytes] = {};
        ERR_error_string_n(error, text, sizeof text);
        std::string line = std::string("[Crypt Error]: ") + text;
        // The data is readable text only when ERR_TXT_STRING is set; at 512 characters or more it
        // is left off and the error line is kept without it.
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr &&
            std::char_traits<char>::length(data) < kErrorTextBytes) {
            line += std::string(" :data=") + data;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace

std::ostream& operator<<(std::ostream& out, const ve_base& failure) {
    failure.output(out);
    return out;
}

ve_crypt::ve_crypt(std::string message)
    : ve_base(5), message(std::move(message)), cryptErrors(takeCryptErrors()) {}

void ve_crypt::output(std::ostream& out) const {
    out << "[VE_CRYPT] " << message << "\n" << std::flush;
    for (const std::string& line : cryptErrors) {
        out << line << "\n" << std::flush;
    }
}

void ve_badsig::output(std::ostream& out) const {
    out << "[BADSIG]: " << code << "\n";
}

void ve_badcert::output(std::ostream& out) const {
    out << "[VE_BADCERT]: " << code << "\n";
    for (const std::string& problem : problems) {
        out << problem << "\n";
    }
    CertificateTracker::GetInstance().Clear();
}

void ve_file::output(std::ostream& out) const {
    out << "[BADFILE]: " << code << ": '" << path << "'";
}

CertificateTracker& CertificateTracker::GetInstance() {
    static CertificateTracker tracker;
    return tracker;
}

// Repeats are kept: "A" reported twice leaves two problems and the subjects "A, A". The separator
// is added only when text is already there, so a first subject gets none.
void CertificateTracker::AddProblem(const std::string& problem, const std::string& subject) {
    problems_.push_back(problem);
    if (!subjects_.empty()) {
        subjects_ += ", ";
    }
    subjects_ += subject;
}

void CertificateTracker::Clear() {
    problems_.clear();
    subjects_.clear();
}

} // namespace tavrel::verify_exceptions
