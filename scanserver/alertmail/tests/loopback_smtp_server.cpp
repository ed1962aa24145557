/*
 * Plays the relay's side of an SMTP dialogue on a real loopback socket and records what the client
 * sent. One thread accepts connections and runs each session to its end before taking the next.
 * The test's thread reads the results meanwhile, so mails_ is guarded by the mutex, while the
 * session count, refusal code and stop flag are atomics.
 */
#include "scanserver/alertmail/tests/loopback_smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace tavrel::testing {
namespace {

void reply(int fd, const std::string& line) {
    // MSG_NOSIGNAL keeps a client that has already hung up from ending the test process with
    // SIGPIPE.
    std::string text = line + "\r\n";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Reads one CRLF line; false at end of stream or after 5 s of silence.
bool readLine(int fd, std::string& pending, std::string& line) {
    // One recv may bring several lines, so bytes after the first CRLF stay in pending for the next
    // call: "a\r\nb\r\n" gives "a" now and leaves "b\r\n".
    for (;;) {
        if (std::size_t end = pending.find("\r\n"); end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 2);
            return true;
        }
        pollfd watched{fd, POLLIN, 0};
        char buffer[4096];
        if (::poll(&watched, 1, 5000) != 1) {
            return false;
        }
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

// In "MAIL FROM:<a@b>" the brackets stand at 10 and 14, so 3 characters from 11 on give "a@b". The
// null sender "<>" gives an empty string.
std::string pathOf(const std::string& command) {
    std::size_t open = command.find('<');
    std::size_t close = command.rfind('>');
    return open == std::string::npos || close == std::string::npos
               ? std::string()
               : command.substr(open + 1, close - open - 1);
}

} // namespace

LoopbackSmtpServer::LoopbackSmtpServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back,
    // before the thread starts.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 16);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackSmtpServer::~LoopbackSmtpServer() {
    // The flag is looked at between sessions only, so the join also waits for a session in
    // progress to end.
    stop_ = true;
    thread_.join();
}

std::vector<ReceivedMail> LoopbackSmtpServer::mails() {
    std::lock_guard lock(mutex_);
    return mails_;
}

bool LoopbackSmtpServer::waitForMails(std::size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (mails().size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return mails().size() >= count;
}

bool LoopbackSmtpServer::waitForSessions(int count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (sessions_ < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sessions_ >= count;
}

void LoopbackSmtpServer::serve() {
    while (!stop_) {
        pollfd watched{listener_.get(), POLLIN, 0};
        // The short time-out brings the loop back to stop_ at least every 20 ms while no client
        // connects.
        if (::poll(&watched, 1, 20) != 1) {
            continue;
        }
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client) {
            // Counted on accept, so an attempt whose recipient is refused counts too.
            ++sessions_;
            session(client.get());
        }
    }
}

void LoopbackSmtpServer::session(int fd) {
    std::string pending;
    std::string line;
    ReceivedMail mail;
    reply(fd, "220 loopback ESMTP");
    while (readLine(fd, pending, line)) {
        std::string verb = line.substr(0, 4);
        if (verb == "EHLO" || verb == "HELO") {
            reply(fd, "250 loopback");
        } else if (verb == "MAIL") {
            mail.from = pathOf(line);
            reply(fd, "250 OK");
        } else if (verb == "RCPT") {
            mail.to = pathOf(line);
            int refusal = refusal_;
            reply(fd, refusal == 0 ? "250 OK" : std::to_string(refusal) + " refused");
        } else if (verb == "DATA") {
            reply(fd, "354 go on");
            while (readLine(fd, pending, line) && line != ".") {
                // The CRLF is stored as a single LF, so the blank line after the headers appears
                // as "\n\n" in data.
                mail.data += line + "\n";
            }
            mail.at = std::chrono::steady_clock::now();
            {
                // Stored before the 250 reply, so a client that was told of success can already
                // find its mail in mails().
                std::lock_guard lock(mutex_);
                mails_.push_back(mail);
            }
            reply(fd, "250 queued");
        } else if (verb == "QUIT") {
            reply(fd, "221 bye");
            return;
        } else {
            reply(fd, "250 OK");
        }
    }
}

} // namespace tavrel::testing
