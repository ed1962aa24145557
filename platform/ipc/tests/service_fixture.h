// The test server (ipc_test_server) as a child process under a temporary root, and clients of
// it, for the multi-process tests. Test code only.
#pragma once

#include "platform/ipc/connection.h"
#include "platform/ipc/proxy.h"
#include "platform/ipc/tests/test_protocol.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::ipc::testing {

class ServiceFixture : public ::testing::Test {
  protected:
    static constexpr std::chrono::seconds kStartTimeout{20};

    // Starts the server under name_ with `options` and waits until it is registered.
    std::unique_ptr<tavrel::testing::ChildProcess>
    startServer(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {std::string(TAVREL_IPC_TEST_SERVER), name_};
        argv.insert(argv.end(), options.begin(), options.end());
        std::unique_ptr<tavrel::testing::ChildProcess> server =
            tavrel::testing::ChildProcess::start(argv);
        EXPECT_NE(server, nullptr);
        if (server != nullptr) {
            EXPECT_TRUE(server->waitForLine("ready", kStartTimeout));
        }
        return server;
    }

    // A proxy of the server's root object that knows its protocol; nullptr when not registered.
    std::shared_ptr<Proxy> connect(const ConnectOptions& options = {}) {
        std::shared_ptr<Connection> connection =
            Connection::connectWithRegisteredName(name_, options);
        if (connection == nullptr) {
            return nullptr;
        }
        std::shared_ptr<Proxy> proxy = connection->rootProxy();
        proxy->setProtocolForProxy(&testProtocol());
        return proxy;
    }

    tavrel::testing::ScopedRoot root_;
    std::string name_ = tavrel::testing::uniqueServiceName("com.tavrel.Test");
};

} // namespace tavrel::ipc::testing
