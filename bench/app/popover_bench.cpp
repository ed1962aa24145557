// The scan settings pop-over and scripting, on the offscreen platform: from the click that opens
// the pop-over to its first paint, for a scan of 100 scan items and 100 exclusions; and one
// scan property read over the session bus from the real program, set against the bus's own
// GetId round trip (the floor of any call on that bus).
#include "app/scans/tests/scan_test_environment.h"
#include "app/scansettings/scan_settings_window_controller.h"
#include "bench/support/qt_benchmark_main.h"
#include "platform/security/tests/private_bus.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QEvent>
#include <benchmark/benchmark.h>
#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace tavrel::app;
constexpr int kItems = 100;

// Counts the paints a widget gets.
class PaintCounter : public QObject {
  public:
    // Returning false lets the event go on to the widget, so counting a paint does not suppress
    // it.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        return false;
    }
    int paints = 0;
};

void BM_ClickToFirstPaint(benchmark::State& state) {
    tavrel::testing::ScopedRoot root;
    ::chmod(root.path().c_str(), 0755);
    tavrel::RunLoop loop;
    ScanTestEnvironment surroundings;
    KVQScanManager manager(surroundings.environment());
    auto scan = tavrel::scanclient::ClientScan::create();
    scan->setName("Large");
    scan->setGroup(4);
    scan->setOwnerUID(::getuid());
    std::vector<scankit::QDMExclusionItem> exclusions;
    // The loop index is also the insert position, so the items stay in order. Indexes divisible by
    // 3 are added disabled: of 0 to 99 that is 34 disabled and 66 enabled, a mix of both states.
    // Each exclusion lies below the scan item of the same index.
    for (int index = 0; index < kItems; ++index) {
        scan->scope().insertObjectInScanItemsAtIndex(
            scankit::QDMScanItem::scanItemWithPathEnabled("/srv/data/" + std::to_string(index),
                                                          index % 3 != 0),
            static_cast<std::size_t>(index));
        exclusions.emplace_back("/srv/data/" + std::to_string(index) + "/cache/");
    }
    scan->configuration()->setExclusionItems(exclusions);
    scan->setSchedule({true, {"Monday"}, pl::Array{pl::Value("10:00")}});
    manager.addScan(scan);
    QWidget parent;
    parent.resize(520, 400);
    parent.show();
    KVQScanSettingsWindowController::Options options;
    options.isAdminUser = true;
    for (auto _ : state) {
        // The timed part starts with building the controller, which stands for the click; the
        // scan, the manager and the parent widget are made once, before the loop.
        auto controller = KVQScanSettingsWindowController::settingsWindowForScan(
            scan, manager.scanNames(), &parent, QRect(40, 300, 520, 120), manager, options);
        PaintCounter counter;
        // The filter can only go on once the window exists, so the count covers paints delivered
        // after the call above has returned.
        controller->window()->installEventFilter(&counter);
        // Only a paint ends this loop. The 5 ms limit keeps a long run of events from delaying the
        // check of the counter.
        while (counter.paints == 0) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        // Teardown is kept out of the timing. The filter comes off while both objects are alive,
        // and the last processEvents handles what closing the window left queued, so that it does
        // not fall into the next iteration.
        state.PauseTiming();
        controller->window()->removeEventFilter(&counter);
        controller.reset();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ClickToFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// The real program on a private session bus, under a temporary root without daemons: the
// default scan is there all the same.
struct RunningProgram {
    RunningProgram() {
        ::chmod(root.path().c_str(), 0755);
        // The order matters: the bus yields the address, the address goes into the environment,
        // and only then does the program start, so that it can find this bus instead of the user's
        // session bus.
        bus = std::make_unique<tavrel::testing::PrivateBus>(folder.path(), "bus");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        program = tavrel::testing::ChildProcess::start({TAVREL_DESKTOP_PROGRAM}, true);
        // A connection with a name of its own, separate from Qt's shared session connection, so
        // the destructor can close it by that name.
        connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus->address()), "bench"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Looks every 20 ms until the program owns its bus name, for at most 60 seconds. The
        // constructor returns normally in either case; roundTrips then reports an error reply if a
        // call gets no answer.
        while (!connection->interface()->isServiceRegistered("com.tavrel.AntiVirus") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The handle goes before disconnectFromBus, because Qt closes a named connection only when no
    // reference to it is left. The program ends next, while its bus still runs; the bus and then
    // its folder follow as the members are destroyed in reverse order.
    ~RunningProgram() {
        connection.reset();
        QDBusConnection::disconnectFromBus("bench");
        program.reset();
    }
    tavrel::testing::ScopedRoot root;
    tavrel::testing::ScopedTempDir folder;
    std::unique_ptr<tavrel::testing::PrivateBus> bus;
    std::unique_ptr<tavrel::testing::ChildProcess> program;
    std::unique_ptr<QDBusConnection> connection;
};

// Both bus benchmarks run through here with the same program running beside them, so that their
// results differ only by the call sent.
void roundTrips(benchmark::State& state, const QDBusMessage& call) {
    RunningProgram running;
    for (auto _ : state) {
        // Blocks until the reply or an error arrives, so one iteration is one full round trip. A
        // time-out also comes back as an error message and ends the run below.
        const QDBusMessage reply = running.connection->call(call);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            state.SkipWithError(reply.errorMessage().toStdString().c_str());
            break;
        }
        benchmark::DoNotOptimize(reply.arguments());
    }
}

void BM_ScanPropertyRead(benchmark::State& state) {
    QDBusMessage call =
        QDBusMessage::createMethodCall("com.tavrel.AntiVirus", "/com/tavrel/AntiVirus",
                                       "com.tavrel.AntiVirus.Scans", "GetProperty");
    // The argument order is the scan's name, then the property's name.
    call << QStringLiteral("Scan This Mac") << QStringLiteral("scanningArchives");
    roundTrips(state, call);
}
// With a fixed iteration count the function body runs once per repetition, so the bus and the
// program are not started again for trial runs.
BENCHMARK(BM_ScanPropertyRead)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

// The bus daemon answers GetId itself, whereas a property read is also forwarded to the program
// and back. The difference between the two results is the cost of that extra hop and of the
// program's own work.
void BM_BusGetId(benchmark::State& state) {
    roundTrips(state,
               QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetId"));
}
BENCHMARK(BM_BusGetId)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return tavrel::bench::runQtBenchmarks(argc, argv);
}
