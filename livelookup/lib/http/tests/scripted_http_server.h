// A small HTTP/1.1 server on loopback for the client's tests: kept-alive connections, answers
// chosen by the request path, every request line recorded. Paths: ".../status/NNN" answers that
// status, ".../headers300" sends 300 header lines, ".../stall" never answers; anything else is
// 200 with the body "hello".
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedHttpServer {
  public:
    ScriptedHttpServer();
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    int connections_accepted() const { return accepted_.load(); }
    std::vector<std::string> request_lines() const;

  private:
    void accept_loop();
    void serve(int fd);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> request_lines_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};
