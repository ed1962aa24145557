// Test host of the scheduler: vends KVQTollmark on its service name under the root prefix in
// TAVREL_ROOT, loads the scheduled scans, keeps the wake-ups, prints "ready" and serves until
// SIGTERM, as the scan server hosts them. Test code only.
#include "clients/scanserver/tollmark_protocol.h"
#include "foundation/logger/logger.h"
#include "scanserver/scheduler/tollmark.h"
#include "scanserver/scheduler/wake_ups.h"

#include <csignal>
#include <cstdio>

int main() {
    tavrellogger_open("tollmark_test_host", "com.tavrel.scanserver");
    tavrel::RunLoop loop;
    tavrel::scheduler::KVQTollmark scheduler(loop, {});
    std::string error;
    if (!scheduler.publish(tavrel::scheduler::kKVQTollmarkServiceName, &error)) {
        std::fprintf(stderr, "cannot publish: %s\n", error.c_str());
        return 1;
    }
    scheduler.reloadScheduledScans();
    const auto power = tavrel::power::machinePowerManager(
        [](std::string_view line) { tavrellogger_log(tavrel::log::Level::Notice, line); });
    tavrel::scheduler::ScheduledScanWakeUps wakeUps(scheduler, *power, "com.tavrel.kvq.test");
    wakeUps.observe(loop, tavrel::machineWallClock());
    const auto stop = loop.watchSignal(SIGTERM, [&](int) { loop.stop(); });
    std::printf("ready\n");
    std::fflush(stdout);
    loop.run();
    return 0;
}
