// TavrelScanD: the engine scanning service. Two pools of engine workers, each a service on this
// machine: "TavrelOnDemandScan" scans files whose bytes the requester serves, "TavrelWebScan"
// scans content handed over in one buffer.
//
// Threads
// - main (named as the program: on Linux the main thread's name is the process name that ps and
//   pgrep show): the main run loop; serves both pools' calls, the settings notification,
//   the signals and the delayed worker start.
// - one thread per worker (at most 16 running per pool), each with its own engine instance.
//
// Arguments: "-noFilePool", "-noWebPool", "-t<N>" (workers per pool, 2 by default). SIGINT and
// SIGTERM stop the daemon (a pool whose worker cannot work sends itself SIGINT); SIGHUP, SIGQUIT
// and SIGABRT are ignored. Exit status 1 when a pool could not register or a worker could not
// start (for instance without virus data), else 0.
#include "clients/scand/scan_protocol.h"
#include "foundation/logger/logger.h"
#include "platform/posix/command_line.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/serving_thread.h"
#include "platform/runloop/stop_signals.h"
#include "scand/pool_manager.h"
#include "scand/scan_operation.h"
#include "scand/scand_log.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

using tavrel::RunLoop;
using tavrel::log::Level;
using tavrel::scand::scand_log;
using tavrel::scand::ZTKPoolManager;

constexpr std::chrono::seconds kWorkerStartDelay{1};
constexpr std::int64_t kDefaultWorkerCount = 2;
constexpr std::int64_t kMaxWorkerLimit = 4;

struct Options {
    bool filePool = true;
    bool webPool = true;
    std::int64_t workers = kDefaultWorkerCount;
};

bool isScanDaemonOption(std::string_view argument) {
    if (argument == "-noFilePool" || argument == "-noWebPool") {
        return true;
    }
    return argument.starts_with("-t") && argument.size() > 2 &&
           argument.find_first_not_of("0123456789", 2) == std::string_view::npos;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-noFilePool") {
            options.filePool = false;
        }
        if (argument == "-noWebPool") {
            options.webPool = false;
        }
        if (argument.starts_with("-t")) {
            options.workers = std::strtol(argv[i] + 2, nullptr, 10);
            if (options.workers < 0) {
                options.workers = 0;
            }
        }
    }
    return options;
}

std::shared_ptr<ZTKPoolManager> startPool(RunLoop& loop, const char* name, std::int32_t type,
                                          std::int64_t workers, bool loadsData,
                                          std::vector<tavrel::Timer>& startTimers) {
    auto pool = ZTKPoolManager::initWithPoolName(loop, name, type);
    if (pool == nullptr) {
        return nullptr;
    }
    pool->setWorkerLimitsMin(workers, kMaxWorkerLimit);
    std::weak_ptr<ZTKPoolManager> weak = pool;
    startTimers.push_back(loop.addTimer(kWorkerStartDelay, [weak, workers, loadsData] {
        if (const auto started = weak.lock()) {
            started->startWithInfo({{"workersToStart", pl::Value(workers)},
                                    {"shouldInitEngine", pl::Value(loadsData)}});
        }
    }));
    return pool;
}

} // namespace

int main(int argc, char** argv) {
    if (const auto status = tavrel::answerCommandLine(
            argc, argv,
            "usage: TavrelScanD [-noFilePool] [-noWebPool] [-t<workers>]\n"
            "The scan daemon: scans files and web content for the other daemons, in a file pool\n"
            "and a web pool of <workers> engine workers each (2 unless told).\n",
            isScanDaemonOption)) {
        return *status;
    }
    // signal() fails only for a signal number not valid.
    for (const int ignored : {SIGHUP, SIGQUIT, SIGABRT, SIGPIPE}) {
        static_cast<void>(std::signal(ignored, SIG_IGN));
    }
    RunLoop loop;
    bool stop = false;
    const tavrel::StopSignals stopSignals(loop, {SIGINT, SIGTERM}, [&](int) {
        stop = true;
        loop.stop();
    });
    tavrellogger_open(tavrel::scand::kLoggerIdent, tavrel::scand::kLoggerFacility);

    const Options options = parse(argc, argv);
    if (!options.filePool && !options.webPool) {
        scand_log(Level::Warning, "scan pools disabled, server not started!");
    }
    std::vector<tavrel::Timer> startTimers;
    std::shared_ptr<ZTKPoolManager> filePool;
    std::shared_ptr<ZTKPoolManager> webPool;
    bool started = false;
    if (options.filePool) {
        filePool = startPool(loop, tavrel::scand::kOnDemandScanPoolName,
                             tavrel::scand::kFilePoolType, options.workers, true, startTimers);
        started = filePool != nullptr;
    }
    if (options.webPool) {
        webPool = startPool(loop, tavrel::scand::kWebScanPoolName, tavrel::scand::kWebPoolType,
                            options.workers, !started, startTimers);
        started = started || webPool != nullptr;
    }

    if (started) {
        scand_log(Level::Notice, "server started!");
        const tavrel::ServingThreadMark serving("TavrelScanD main loop");
        while (!stop) {
            loop.run();
        }
        scand_log(Level::Notice, "Scan server shutting down...");
    } else {
        scand_log(Level::Error, "Scan server initialization failed on_demand_pool: %s web_pool:%s",
                  filePool ? filePool->description().c_str() : "(null)",
                  webPool ? webPool->description().c_str() : "(null)");
    }
    for (auto* pool : {&filePool, &webPool}) {
        if (*pool != nullptr) {
            (*pool)->stopAllWorkers();
            pool->reset();
        }
    }
    scand_log(Level::Notice, "Server stopped");
    tavrellogger_close();
    // A pool that could not register, or a worker that could not set up its engine or load the
    // virus data, is a failed start; both pools turned off is what was asked for.
    const bool failed = (!started && (options.filePool || options.webPool)) ||
                        tavrel::scand::ZTKScanOperation::anyWorkerFailedToStart();
    return failed ? 1 : 0;
}
