// A scan server played by a test: the framed test server on kSocketName under the test's root
// (set IPCConnection::setSocketPath(kSocketName) for the clients), which also notes the scan
// each connection attached and the scans whose connections ended. Test code only. Threads: the
// loop's.
#pragma once

#include "clients/scanserver/tests/framed_test_server.h"

#include <map>
#include <string>
#include <vector>

namespace tavrel::scanclient::testing {

inline constexpr const char* kSocketName = "/scan.sock";

class TestServer : public FramedTestServer {
  public:
    explicit TestServer(tavrel::RunLoop& loop) : FramedTestServer(loop, kSocketName) {}

    // A connection ends also when its client sent "ScanRemoved", which is never delivered: the
    // scan it attached is then in `ended`.
    void connectionTerminated(IPCConnection& connection) override {
        if (const auto found = attached.find(&connection); found != attached.end()) {
            ended.push_back(found->second);
        }
    }
    void connectionDidReceiveMessage(IPCConnection& connection,
                                     const pl::Dictionary& message) override {
        FramedTestServer::connectionDidReceiveMessage(connection, message);
        if (textOf(message, "MessageType") == "ScanConnect") {
            attached.emplace(&connection, textOf(message, "ScanIdentifier"));
        }
    }

    std::map<const IPCConnection*, std::string> attached; // the first scan each connection named
    std::vector<std::string> ended;
};

} // namespace tavrel::scanclient::testing
