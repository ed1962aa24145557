// What the road tests that block share beside the road's bench (road_fixture.h): the daemon's
// bundle installed under the root, the real TavrelAntiVirus that fetches block events by ticket
// and writes them to the product log, a recorder of the tickets announced, and small text
// helpers. Test code.
#pragma once

#include "clients/web/block_event_client.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "web/daemon/tests/block_event_fetch.h"
#include "web/daemon/tests/road_fixture.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

namespace tavrel::web::testing {

// Whether a unix stream socket at path takes a connection.
inline bool listening(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

inline std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// The line of text that holds position `at`.
inline std::string lineAround(const std::string& text, std::size_t at) {
    const std::size_t start = text.rfind('\n', at);
    const std::size_t end = text.find('\n', at);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

class TicketRecorder final : public HKBBlockEventClientProtocol {
  public:
    void HKBClientDidReceiveBlockEventsWithTicket(HKBBlockEventClient&,
                                                  const std::string& ticket) override {
        tickets.push_back(ticket);
    }
    std::vector<std::string> tickets;
};

// The real TavrelAntiVirus, which fetches the block events by ticket and writes the product log,
// and a block-event client on the test's run loop that records the tickets announced.
class BlockReporting {
  public:
    // scanServer: TavrelAntiVirus as started (null when it did not start).
    BlockReporting(std::unique_ptr<tavrel::testing::ChildProcess> scanServer, RunLoop& loop)
        : loop_(loop), scanServer_(std::move(scanServer)), center_(loop), blockEvents_(&center_) {
        blockEvents_.setDelegate(&tickets);
    }

    // Whether TavrelAntiVirus serves: its scan socket takes connections.
    bool serving() const {
        return scanServer_ != nullptr &&
               tavrel::testing::eventually(
                   [] { return listening(paths::resolve(paths::kScanSocket)); },
                   std::chrono::seconds(60));
    }
    // The records of a ticket announced, as TavrelAntiVirus fetches them.
    std::optional<pl::Array> blockEventsForTicket(const std::string& ticket) {
        return tavrel::testing::fetchBlockEvents(blockEvents_, loop_, ticket);
    }
    // Turns the test's run loop until the condition holds (the announcements arrive there).
    bool eventually(const std::function<bool()>& condition,
                    std::chrono::milliseconds within) const {
        return tavrel::testing::eventually(condition, within,
                                           [this] { loop_.runFor(std::chrono::milliseconds(10)); });
    }
    static std::string productLog() { return fileText(paths::resolve(paths::kProductLog)); }

    TicketRecorder tickets;

  private:
    RunLoop& loop_;
    std::unique_ptr<tavrel::testing::ChildProcess> scanServer_;
    notify::DistributedNotificationCenter center_;
    HKBBlockEventClient blockEvents_;
};

// The daemon's bundle as installed, root's files (which the daemon trusts), from the source tree.
inline void installBundle(const std::string& source) {
    const std::string bundle = paths::resolve(paths::kTavrelWebDBundle);
    std::filesystem::create_directories(bundle + "/Contents");
    std::filesystem::copy(source + "/Contents/Resources", bundle + "/Contents/Resources",
                          std::filesystem::copy_options::recursive);
}

} // namespace tavrel::web::testing
