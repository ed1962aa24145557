// A stand-in for the update daemon's two sockets under a test root, played on its own thread by
// a script of the test: answer the first status, park the long poll, post records on it, serve
// one command, signal the tool. Every wait is bounded; a wait that runs out fails the test.
// Test code only.
#pragma once

#include "clients/autoupdate/update_message.h"
#include "platform/posix/unique_fd.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace tavrel::tavrelupdate::testing {

class FakeUpdateDaemon {
  public:
    // Binds "/var/run/com.tavrel.dzr.ipcs" (root only) and "/var/run/com.tavrel.dzr.ipc" (everyone)
    // under `root`.
    explicit FakeUpdateDaemon(const std::string& root);
    ~FakeUpdateDaemon();
    FakeUpdateDaemon(const FakeUpdateDaemon&) = delete;
    FakeUpdateDaemon& operator=(const FakeUpdateDaemon&) = delete;

    // Runs `script` on the daemon's thread; join() waits for it.
    void play(std::function<void(FakeUpdateDaemon&)> script);
    void join();

    // Script steps. The first status request is answered with `first`, the request that follows
    // it is parked. False when the tool did not come.
    bool openPoll(const autoupdate::GWStatusRecord& first);
    // Answers the parked request with `record` and waits for the next one; false when the tool
    // closed the poll instead (it ended).
    bool post(const autoupdate::GWStatusRecord& record);
    // Sends only `size` bytes of a reply and closes the connection.
    bool answerShort(std::size_t size);
    // Accepts one command connection on either socket, checks its command and answers `result`;
    // `size` bytes of the reply only, when given. True when it came on the privileged socket.
    bool serve(std::uint32_t command, std::uint32_t result,
               std::size_t size = autoupdate::kGWMessageSize);
    // Sends `signalNumber` to the tool (the peer of the poll).
    void signalTool(int signalNumber);
    // True once the tool closed the poll.
    bool pollClosed();

  private:
    UniqueFd acceptOn(int listener);
    UniqueFd secure_;
    UniqueFd world_;
    UniqueFd poll_;
    pid_t tool_ = 0;
    std::thread thread_;
};

autoupdate::GWStatusRecord record(std::int32_t state, std::int32_t word = 0);
autoupdate::GWStatusRecord transfer(std::int32_t state, std::uint32_t total, std::uint32_t current);

} // namespace tavrel::tavrelupdate::testing
