// The world of the worker pool's tests: a temporary root, the on-access extension loaded in
// this process onto the Linux kernel layer and reached over its real transports, the scripted
// engine, and the pool's hooks pointed at the test (sizes, settings, application lists, a
// manual clock, captured reports). Accesses are injected on real files. Test code only.
#pragma once

#include "kext/onaccess/kvq.h"
#include "onaccess/vg_worker.h"
#include "outside/orvex/double/orvex_double.h"
#include "platform/kernel/linux/linux_kernel.h"
#include "platform/testsupport/testsupport.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace tavrel::onaccess::testing {

using namespace std::chrono_literals;

// A copy of one reported threat descriptor.
struct ReportedThreat {
    std::string location, name, longName;
    std::int32_t type = 0, subtype = 0;
    std::uint32_t action = 0, fileAction = 0, flags = 0;
};

struct Reported {
    std::string path;
    std::vector<ReportedThreat> threats;
};

class WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the pool with the hooks below, waits for its workers and activates the extension.
    void startPool();
    // One injected access by another process: the vnode scope's answer.
    int access(const std::string& path, std::uint32_t action);
    std::string makeFile(const std::string& name, const std::string& content = "content");

    static orvex::testdouble::Script& script() { return orvex::testdouble::Script::current(); }
    // Runs `use` on the script under its lock: the workers read and write it under that lock,
    // on their own threads, while the test runs.
    template <class Use> static auto withScript(Use use) {
        std::lock_guard guard(script().lock);
        return use(script());
    }
    int scans() {
        return withScript([](const orvex::testdouble::Script& current) {
            return orvex::testdouble::callsStartingWith(current, "ScanStream");
        });
    }
    std::vector<Reported> reports();
    std::vector<std::pair<std::string, std::uint32_t>> errors();
    std::vector<std::string> systemLogLines();
    vg_worker_hooks hooks();

    tavrel::testing::ScopedRoot root;
    tavrel::testing::ScopedTempDir dir;
    kernel::host::LinuxKernel kernel{
        {.longestSleep = std::chrono::milliseconds(3000), .log = [](std::string_view) {}}};
    kvq::kvq_extension_ptr extension;
    bool poolStarted = false;

    std::int32_t minimum = 1, maximum = 1;
    std::chrono::milliseconds waitTimeout = 300s;
    vg_worker_settings settings;
    vg_worker_application_lists lists;
    std::atomic<std::int64_t> clockSeconds{1000};
    std::vector<std::uint32_t> commands; // every command the pool sent, in order
    std::vector<std::string> loadCalls;
    std::function<int()> loadExtension;
    std::atomic<int> cameBack{0};
    // Workers connected when the extension's return was announced.
    std::atomic<int> connectedWhenCameBack{-1};
    // Runs on the worker thread as a detection is reported, inside the check.
    std::function<void()> duringReport;

    std::mutex lock;
    std::vector<Reported> reports_;
    std::vector<std::pair<std::string, std::uint32_t>> errors_;
    std::vector<std::string> systemLog_;
};

} // namespace tavrel::onaccess::testing
