// Runs a Server on a run loop of its own thread for in-process tests. Test code only.
#pragma once

#include "platform/ipc/server.h"
#include "platform/runloop/run_loop.h"

#include <future>
#include <string>
#include <thread>

namespace tavrel::ipc::testing {

// The constructor returns once registration has succeeded or failed, so a test can read error()
// straight away and connect if it is empty. The loop and the server are locals of the thread; only
// a reference to the loop is kept outside.
class ServerThread {
  public:
    ServerThread(std::string name, std::shared_ptr<DistantObject> root,
                 std::shared_ptr<ConnectionDelegate> delegate = nullptr) {
        std::promise<std::string> started;
        std::future<std::string> result = started.get_future();
        thread_ = std::thread([this, name, root, delegate, &started] {
            RunLoop loop;
            std::string error;
            std::unique_ptr<Server> server =
                Server::registerName(loop, name, root, delegate, &error);
            // Set before the promise is fulfilled, so loop() is filled in by the time the
            // constructor returns.
            loop_ = loop.ref();
            started.set_value(server != nullptr ? "" : "cannot register: " + error);
            if (server != nullptr) {
                loop.run();
            }
            // The server goes away on the thread that ran it, before its loop does.
            server.reset();
        });
        error_ = result.get();
    }
    ~ServerThread() {
        // Stopping comes before joining: join would otherwise wait on a loop that keeps running.
        loop_.stop();
        thread_.join();
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // Empty once the server runs.
    const std::string& error() const { return error_; }
    const RunLoopRef& loop() const { return loop_; }

  private:
    std::thread thread_;
    RunLoopRef loop_;
    std::string error_;
};

} // namespace tavrel::ipc::testing
