// A loopback SMTP server for tests: listens on 127.0.0.1 on a port of its own, speaks enough
// SMTP for one message per session, and keeps what it received. RCPT TO can be answered with a
// chosen refusal code. Test code only.
#pragma once

#include "platform/posix/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testing {

struct ReceivedMail {
    std::string from;
    std::string to;
    std::string data;
    std::chrono::steady_clock::time_point at;
};

class LoopbackSmtpServer {
  public:
    LoopbackSmtpServer();
    ~LoopbackSmtpServer();

    std::uint16_t port() const { return port_; }
    // 0: accept recipients; otherwise the code RCPT TO answers (550, 451, ...).
    void refuseRecipientsWith(int code) { refusal_ = code; }

    std::vector<ReceivedMail> mails();
    int sessions() const { return sessions_; }
    // Waits until `count` mails arrived or the time-out passed.
    bool waitForMails(std::size_t count, std::chrono::milliseconds timeout);
    bool waitForSessions(int count, std::chrono::milliseconds timeout);

  private:
    void serve();
    void session(int fd);

    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<int> refusal_{0};
    std::atomic<int> sessions_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<ReceivedMail> mails_;
    std::thread thread_;
};

} // namespace tavrel::testing
