// The failures of package verification, one exception class per kind, and the tracker that
// collects the certificate problems met during a chain check.
//
// Codes: 3, 4 and 8 a file that cannot be opened or does not follow the manifest format
// (ve_file), 5 a cryptographic call or decoding failed (ve_crypt), 6 the signature is missing
// or does not match (ve_badsig), 7 the signer certificate is missing or does not verify
// (ve_badcert). Their output texts are for the tools that print them; the update daemon only
// turns any of them into "not verified".
// Not for: logging (nothing here logs).
#pragma once

#include <exception>
#include <ostream>
#include <string>
#include <vector>

namespace tavrel::verify_exceptions {

class ve_base : public std::exception {
  public:
    explicit ve_base(int code) : code(code) {}
    virtual void output(std::ostream& out) const = 0;
    const char* what() const noexcept override { return "package verification failed"; }

    int code;
};

std::ostream& operator<<(std::ostream& out, const ve_base& failure);

// A cryptographic failure. The OpenSSL errors queued on this thread at the throw are taken
// with the exception, so no later call sees them.
class ve_crypt : public ve_base {
  public:
    explicit ve_crypt(std::string message);
    void output(std::ostream& out) const override;

    std::string message;
    std::vector<std::string> cryptErrors; // "[Crypt Error]: ..." lines without their line feeds
};

class ve_badsig : public ve_base {
  public:
    ve_badsig() : ve_base(6) {}
    void output(std::ostream& out) const override;
};

// The chain does not verify. message: the subjects the tracker held at the throw; problems: the
// problems it held.
class ve_badcert : public ve_base {
  public:
    ve_badcert(std::string message, std::vector<std::string> problems)
        : ve_base(7), message(std::move(message)), problems(std::move(problems)) {}
    void output(std::ostream& out) const override;

    std::string message;
    std::vector<std::string> problems;
};

class ve_file : public ve_base {
  public:
    ve_file(int code, std::string path) : ve_base(code), path(std::move(path)) {}
    void output(std::ostream& out) const override;

    std::string path;
};

// Certificate problems of the verification in progress. One per process; verifications run one
// at a time on the update worker thread, so it keeps no lock. Each verification clears it when
// it starts and when it ends, so problems never pile up over the daemon's life.
class CertificateTracker {
  public:
    static CertificateTracker& GetInstance();

    void AddProblem(const std::string& problem, const std::string& subject);
    std::vector<std::string>::const_iterator GetProblems() const { return problems_.begin(); }
    std::vector<std::string>::const_iterator GetEnd() const { return problems_.end(); }
    const std::vector<std::string>& problems() const { return problems_; }
    const std::string& subjects() const { return subjects_; }
    void Clear();

  private:
    CertificateTracker() = default;

    std::vector<std::string> problems_;
    std::string subjects_; // common names of the reported certificates, joined by ", "
};

} // namespace tavrel::verify_exceptions
