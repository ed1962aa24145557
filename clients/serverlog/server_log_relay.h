// ServerLogRelay: hands what the scan server sends to its own notification sockets (log texts
// through tavrel_server_logmessage, and notification records) to a thread of its own, so that the
// scan server's main thread never waits on its own socket. That socket is served by the main
// thread; a connect to it blocks once its backlog is full, and a burst of threats handled in one
// turn of the loop fills it with the server's own records, so sending from the main thread would
// wait for itself for ever.
//
// At most kMaxWaitingTexts sends wait; past that the oldest is dropped (a threat's text is still
// in the product log; only its copy for the alert mail is lost).
//
// Threads: send() and post() from any thread; the relay's thread does the sending; destroy it on
// the thread that made it (it sends what is waiting first).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tavrel::serverlog {

class ServerLogRelay {
  public:
    static constexpr std::size_t kMaxWaitingTexts = 1000;
    using Sender = std::function<void(const std::string& text, std::int32_t source)>;

    // sender: tavrel_server_logmessage unless replaced (tests).
    explicit ServerLogRelay(Sender sender = {});
    ~ServerLogRelay();
    ServerLogRelay(const ServerLogRelay&) = delete;
    ServerLogRelay& operator=(const ServerLogRelay&) = delete;

    // A log text for the sender.
    void send(std::string text, std::int32_t source);
    // Any other send to the server's own sockets, such as one notification record.
    void post(std::function<void()> job);
    std::size_t droppedCount() const;

  private:
    void run();

    Sender sender_;
    mutable std::mutex mutex_; // guards waiting_, stopping_, dropped_
    std::condition_variable condition_;
    std::deque<std::function<void()>> waiting_;
    bool stopping_ = false;
    std::size_t dropped_ = 0;
    std::thread thread_;
};

} // namespace tavrel::serverlog
