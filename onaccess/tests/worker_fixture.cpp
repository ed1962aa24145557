/*
 * Runs the real worker pool against an extension loaded in the test's own process, with every
 * outside decision routed to the fixture. SetUp starts the clean-file cache and then the
 * extension; startPool installs the hooks, starts the workers and activates checking, after which
 * access injects file accesses and returns their answers. Hooks can run on worker threads, so what
 * they record is guarded by `lock`, and the getters return copies taken under it. TearDown unwinds
 * in the opposite direction: pool, hooks, extension, cache.
 */
#include "onaccess/tests/worker_fixture.h"

#include "kext/onaccess/host/tests/test_daemon.h"
#include "onaccess/vg_check.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace tavrel::onaccess::testing {
void WorkerTest::SetUp() {
    if (const std::string why = kvq::testing::becomeRoot(); !why.empty()) {
        GTEST_SKIP() << "needs root (the extension takes connections from root only), and " << why;
    }
    script().reset();
    vg_check_start();
    ASSERT_EQ(kvq::kvq_start(kernel, extension), 0);
}

void WorkerTest::TearDown() {
    if (poolStarted) {
        vg_worker_stop();
    }
    // The installed hooks capture this fixture, so they are replaced before it is destroyed.
    vg_worker_set_hooks({});
    // Null after a skipped SetUp, for which gtest still runs TearDown, or after a test unloaded
    // the extension itself.
    if (extension) {
        // Retries only on EBUSY, for about 5 seconds at most (500 times 10 ms); another result
        // ends the loop at once.
        for (int attempt = 0; attempt < 500 && kvq::kvq_stop(*extension) == EBUSY; ++attempt) {
            std::this_thread::sleep_for(10ms); // the host's disconnects are asynchronous
        }
        kernel.waitForCallbacks();
    }
    vg_check_stop();
    script().reset();
}

vg_worker_hooks WorkerTest::hooks() {
    vg_worker_hooks hooks;
    hooks.minimumWorkers = [this] { return minimum; };
    hooks.maximumWorkers = [this] { return maximum; };
    hooks.settings = [this] {
        std::lock_guard guard(lock);
        return settings;
    };
    hooks.applicationLists = [this] {
        std::lock_guard guard(lock);
        return lists;
    };
    hooks.sendCommand = [this](std::uint32_t command) {
        {
            // The lock covers the recording alone, so other hooks can proceed while the command
            // runs.
            std::lock_guard guard(lock);
            commands.push_back(command);
        }
        return kvq::testing::kvq_command(command);
    };
    if (loadExtension) {
        hooks.loadExtension = loadExtension;
    }
    // Returns at once, so a test can go through 61 failed loads without waiting between them.
    hooks.sleep = [](std::chrono::seconds) {};
    // Time stands still until a test moves it: from 1000, adding 301 makes every idle period 301 s
    // longer at once.
    hooks.now = [this] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(clockSeconds.load()));
    };
    hooks.waitTimeout = waitTimeout;
    hooks.connectWait = 10s;
    hooks.extensionCameBack = [this] {
        // Stored before the increment, so a test that sees cameBack at 1 reads the count belonging
        // to that return.
        connectedWhenCameBack = vg_worker_get_counts().connected;
        ++cameBack;
    };
    hooks.notifyVirus = [this](std::string_view path,
                               std::unique_ptr<vg_threat_descriptor> threats) {
        // Called before `lock` is taken: a worker held here must not block the other hooks or the
        // getters.
        if (duringReport) {
            duringReport();
        }
        Reported reported{std::string(path), {}};
        for (const vg_threat_descriptor* t = threats.get(); t != nullptr; t = t->next.get()) {
            reported.threats.push_back({t->location, t->name, t->longName, t->type, t->subtype,
                                        t->action, t->fileAction, t->flags});
        }
        std::lock_guard guard(lock);
        reports_.push_back(std::move(reported));
    };
    hooks.notifyError = [this](std::string_view path, std::uint32_t result) {
        std::lock_guard guard(lock);
        errors_.emplace_back(std::string(path), result);
    };
    hooks.systemLog = [this](std::string_view line) {
        std::lock_guard guard(lock);
        systemLog_.emplace_back(line);
    };
    return hooks;
}

void WorkerTest::startPool() {
    vg_worker_set_hooks(hooks());
    vg_worker_start();
    // Set before the assertions, so that TearDown stops the pool even when one of them fails.
    poolStarted = true;
    ASSERT_TRUE(vg_worker_wait());
    ASSERT_EQ(kvq::testing::kvq_command(kvq::KVQ_CMD_ACTIVATE), 0);
    vg_worker_enable();
}

int WorkerTest::access(const std::string& path, std::uint32_t action) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(file) << path;
    // Any process but this one: the pool excluded its own.
    return kernel.injectAccess(std::move(file), 1, 501, action);
}

std::string WorkerTest::makeFile(const std::string& name, const std::string& content) {
    const std::string path = dir / name;
    // The temporary stream closes at the end of this statement, so the content is written before
    // the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
}

std::vector<Reported> WorkerTest::reports() {
    std::lock_guard guard(lock);
    return reports_;
}

std::vector<std::pair<std::string, std::uint32_t>> WorkerTest::errors() {
    std::lock_guard guard(lock);
    return errors_;
}

std::vector<std::string> WorkerTest::systemLogLines() {
    std::lock_guard guard(lock);
    return systemLog_;
}

} // namespace tavrel::onaccess::testing
