// The Quarantine Manager's list at scale (the real list keeps 200 threats; these use 10,000):
// - a model reset with the sort by date, against a QStandardItemModel of the same rows through
//   the same proxy;
// - the window scrolled from top to bottom, each frame painted at once: the longest frame and
//   the 99th percentile, and the resident size (compare app_floor_bench);
// - 2,000 "ThreatList" messages within one second over the real socket: how many table changes
//   they make, the shortest spacing between two, and the longest stall of the GUI thread.
// Run the scroll under Xvfb (xvfb-run -a) for a real X server; the rest runs offscreen too.
#include "app/quarantine/quarantine_window.h"
#include "bench/support/latency.h"
#include "bench/support/qt_benchmark_main.h"
#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/threat_keys.h"
#include "platform/ipc/frame.h"
#include "platform/paths/paths.h"
#include "platform/runloop/clock.h"
#include "platform/testsupport/testsupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTimer>
#include <atomic>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

namespace app = tavrel::app;
namespace kit = scankit;
namespace sc = tavrel::scanclient;

// Every field follows from the id, so runs are repeatable; variant changes only the name. Id 1 is
// named "Vx.Sample-919" with variant 0 and "Vx.Sample-920" with variant 1, which makes a later
// message an update of the same threat.
pl::Dictionary threat(std::uint64_t id, std::uint64_t variant = 0) {
    pl::Value component;
    const std::string path =
        "/home/user" + std::to_string(id % 97) + "/Downloads/file-" + std::to_string(id) + ".bin";
    component.set(kit::QDMThreatComponentFilePath, path);
    component.set(kit::QDMThreatComponentLocationInformation, path);
    pl::Value value;
    value.set(app::QDMThreatId, id);
    value.set(kit::QDMThreatName, "Vx.Sample-" + std::to_string((id * 7919 + variant) % 1000));
    value.set(kit::QDMThreatClass, 1);
    value.set(kit::QDMThreatScanType, 1);
    // Spreads the dates so that id order is not date order and the sort has work to do: id 1 gets
    // an offset of 4729 seconds, id 21 gets 99309 and id 22 gets 4038. Ids 1 to 10000 all get
    // different dates.
    value.set(kit::QDMThreatDateDetected,
              pl::Date::fromUnixTime(1.8e9 + static_cast<double>((id * 104729) % 100000)));
    value.set(kit::QDMThreatIsDisinfectable, true);
    value.set(kit::QDMThreatComponents, pl::Array{component});
    return *value.ifDictionary();
}

// Builds the message for ids first to first + count - 1, all with the same variant. The benchmarks
// hand it to an adaptor directly or encode it as a frame for the socket.
pl::Dictionary threatList(std::uint64_t first, std::uint64_t count, std::uint64_t variant = 0) {
    pl::Array list;
    for (std::uint64_t id = first; id < first + count; ++id) {
        list.push_back(threat(id, variant));
    }
    return {{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageThreatList},
            {pl::key(sc::kThreatInfoListKey), std::move(list)}};
}

// Refuses at once and ignores the interaction argument, so no question to the user can hold up a
// benchmark.
struct NoRight : tavrel::security::AuthorizationBackend {
    tavrel::security::AuthorizationStatus checkRight(std::string_view,
                                                     const tavrel::security::AuthorizationCaller&,
                                                     tavrel::security::Interaction) override {
        return tavrel::security::AuthorizationStatus::Denied;
    }
};

// The adaptor, its model and the proxy, on a manual clock.
struct ThreatTable {
    ThreatTable() {
        // The two callbacks bracket each change of the list, which lets the model begin its reset
        // before the data changes and end it afterwards. They capture this, so a ThreatTable must
        // stay where it was constructed.
        adaptor.setListObserver(
            {[this] { model.threatsWillChange(); }, [this] { model.threatsDidChange(); }});
        arranged.setSourceModel(&model);
    }
    // The message is received and its batch is due; the next run of the loop applies it.
    void receive(const pl::Dictionary& message) {
        adaptor.connectionDidReceiveMessage(message);
        clock->advance(2s);
    }
    // The declaration order is a dependency order: the loop needs the clock, the adaptor needs the
    // loop, connection and center, and the model needs the adaptor. Destruction runs the other way
    // round.
    std::shared_ptr<tavrel::ManualClock> clock = std::make_shared<tavrel::ManualClock>();
    tavrel::RunLoop loop{clock};
    // The benchmarks on this table pass messages straight to the adaptor, so the path needs no
    // server behind it.
    app::QDMQuarantineServerConnection connection{"/nowhere.sock"};
    tavrel::notify::LocalNotificationCenter center;
    app::QDMQuarantineManagerAdaptor adaptor{loop, connection, center};
    app::QDMThreatsTableModel model{adaptor};
    app::QDMThreatsArrayController arranged;
};

struct TenThousand : ThreatTable {
    // The base constructor has already connected the model, so running the loop for zero time
    // applies the due batch and fills the table before any timing starts.
    TenThousand() {
        receive(threatList(1, 10000));
        loop.runFor(0s);
    }
};

void BM_ThreatModelResetAndDateSort10000(benchmark::State& state) {
    TenThousand list;
    for (auto _ : state) {
        // Announces a change without making one: the cost is that of the reset and the new sort,
        // not of reading a message.
        list.model.threatsWillChange();
        list.model.threatsDidChange();
        // Reading the first arranged cell forces the proxy to have its order ready, so the sort
        // falls inside the timed part even if it is put off until a row is asked for.
        benchmark::DoNotOptimize(list.arranged.index(0, 0).data());
    }
    state.counters["rows"] = list.arranged.rowCount();
}
BENCHMARK(BM_ThreatModelResetAndDateSort10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows as a QStandardItemModel, sorted by the same proxy and rule.
struct ResettableStandardModel : QStandardItemModel {
    // The begin and end calls are protected in Qt's model class, hence the subclass. The items
    // stay as they are; only the views and proxies are told to start over.
    void reset() {
        beginResetModel();
        endResetModel();
    }
};

void BM_StandardItemModelResetAndDateSort10000(benchmark::State& state) {
    TenThousand list;
    ResettableStandardModel standard;
    standard.setColumnCount(app::QDMThreatsTableModel::ColumnCount);
    for (int row = 0; row < list.model.rowCount(); ++row) {
        QList<QStandardItem*> items;
        for (int column = 0; column < app::QDMThreatsTableModel::ColumnCount; ++column) {
            const QModelIndex index = list.model.index(row, column);
            auto* item = new QStandardItem(index.data().toString());
            // The sort value is copied under the same role as in the real model, so the proxy
            // compares equal keys in both benchmarks.
            item->setData(index.data(app::QDMThreatsTableModel::kSortValueRole),
                          app::QDMThreatsTableModel::kSortValueRole);
            items.append(item);
        }
        // The model takes ownership of the items here.
        standard.appendRow(items);
    }
    app::QDMThreatsArrayController arranged;
    arranged.setSourceModel(&standard);
    for (auto _ : state) {
        standard.reset();
        benchmark::DoNotOptimize(arranged.index(0, 0).data());
    }
    state.counters["rows"] = arranged.rowCount();
}
BENCHMARK(BM_StandardItemModelResetAndDateSort10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyABatchOf10000NewThreats(benchmark::State& state) {
    const pl::Dictionary message = threatList(1, 10000);
    for (auto _ : state) {
        state.PauseTiming();
        // A new table for each iteration, because on a used one the ids would already be known and
        // the batch would no longer be all new threats. It is held by pointer so that its
        // destruction can also happen while timing is paused.
        auto table = std::make_unique<ThreatTable>();
        table->receive(message);
        state.ResumeTiming();
        // The batch became due in receive, so this one pass carries it through the adaptor and the
        // model to the proxy.
        table->loop.runFor(0s);
        benchmark::DoNotOptimize(table->arranged.rowCount());
        state.PauseTiming();
        table.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ApplyABatchOf10000NewThreats)->Unit(benchmark::kMillisecond)->UseRealTime();

// On Linux ru_maxrss is the peak of the whole process in KiB and never falls, so the figure
// includes what earlier benchmarks in the same run needed.
long residentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Each iteration scrolls the whole list, three rows a frame, painting every frame at once.
void BM_WindowScrollTopToBottom10000(benchmark::State& state) {
    tavrel::testing::ScopedTempDir home;
    // Keeps the user's own configuration out of the run and the run out of it. Declared before the
    // controller, so the directory and the variable outlast it.
    tavrel::testing::ScopedEnv config("XDG_CONFIG_HOME", home.path().c_str());
    auto clock = std::make_shared<tavrel::ManualClock>();
    tavrel::RunLoop loop{clock};
    app::QDMQuarantineServerConnection connection{"/nowhere.sock"};
    tavrel::notify::LocalNotificationCenter center;
    app::QuarantineDesktop desktop;
    app::QDMQuarantineManagerController controller(loop, connection, std::make_shared<NoRight>(),
                                                   desktop, center);
    controller.adaptor().connectionDidReceiveMessage(threatList(1, 10000));
    clock->advance(2s);
    loop.runFor(0s);
    controller.window()->resize(820, 560);
    controller.showWindow();
    loop.runFor(200ms);
    QScrollBar* bar = controller.tableView()->verticalScrollBar();
    std::vector<double> frames;
    for (auto _ : state) {
        bar->setValue(0);
        // The upper bound is included: a maximum of 10 gives frames at 0, 3, 6 and 9. Position 0
        // always counts, so frames is never empty when its maximum is dereferenced below.
        for (int value = 0; value <= bar->maximum(); value += 3) {
            QElapsedTimer frame;
            frame.start();
            bar->setValue(value);
            // repaint() paints before it returns, whereas update() would queue the paint and could
            // merge several, leaving the cost outside the frame's time.
            controller.tableView()->viewport()->repaint();
            // Nanoseconds to microseconds; the 16000 below is therefore 16 ms, about one frame at
            // 60 Hz.
            frames.push_back(static_cast<double>(frame.nsecsElapsed()) / 1e3);
        }
    }
    state.counters["frames"] = static_cast<double>(frames.size());
    state.counters["frames_over_16ms"] = static_cast<double>(
        std::count_if(frames.begin(), frames.end(), [](double us) { return us > 16000.0; }));
    // The index runs on across the iterations: with F frames a pass, index F is the first frame of
    // the second pass.
    state.counters["longest_frame_index"] =
        static_cast<double>(std::max_element(frames.begin(), frames.end()) - frames.begin());
    state.counters["longest_frame_us"] = *std::max_element(frames.begin(), frames.end());
    tavrel::bench::reportPercentiles(state, frames);
    state.counters["resident_KiB"] = static_cast<double>(residentKiB());
}
BENCHMARK(BM_WindowScrollTopToBottom10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 2,000 list messages paced over one second by a server thread on the real socket.
void BM_BurstOf2000ThreatListsInOneSecond(benchmark::State& state) {
    tavrel::testing::ScopedRoot root;
    int changes = 0;
    double shortestSpacingMs = 1e9;
    double longestStallMs = 0;
    for (auto _ : state) {
        const std::string socketPath = tavrel::paths::resolve("/qm.sock");
        // Listening starts before the client exists, so its connection can wait in the backlog
        // until the thread accepts it. The thread uses the listener by reference and is joined
        // before the listener goes out of scope.
        tavrel::UniqueFd listener = sc::IPCConnection::serverSocketForPath(socketPath, 0);
        std::thread server([&] {
            tavrel::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            const auto start = std::chrono::steady_clock::now();
            for (int index = 0; index < 2000; ++index) {
                // Only 200 ids occur, each ten times. Messages 0 and 200 both carry id 1, first as
                // "Vx.Sample-919" and then as "Vx.Sample-119", so after the first 200 messages the
                // rest change existing rows.
                const auto frame = tavrel::ipc::encodeFrame(
                    pl::Value(threatList(static_cast<std::uint64_t>(index % 200) + 1, 1,
                                         static_cast<std::uint64_t>(index))));
                std::size_t written = 0;
                while (frame && written < frame->size()) {
                    // A stream socket may take only part of a frame, so the rest is sent in
                    // further rounds. MSG_NOSIGNAL turns a closed peer into an error return, which
                    // ends the thread, instead of a SIGPIPE that would end the process.
                    const ssize_t n = ::send(client.get(), frame->data() + written,
                                             frame->size() - written, MSG_NOSIGNAL);
                    if (n <= 0) {
                        return;
                    }
                    written += static_cast<std::size_t>(n);
                }
                // Each pause is measured from the common start, so delays do not add up: message
                // 1000 is followed by a wait until 500 ms, and the last one until 999.5 ms.
                std::this_thread::sleep_until(start + index * 500us);
            }
            char drain[256];
            // Reads away what the client sent. On Linux, closing a Unix socket with unread data
            // gives the peer a connection reset instead of a plain end of stream.
            while (::recv(client.get(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
            ::shutdown(client.get(), SHUT_WR);
            // Keeps the socket open after the burst while the GUI side works off its batches.
            std::this_thread::sleep_for(2s);
        });
        // This loop runs on real time, unlike the ones with a manual clock, because the spacing of
        // the changes is what gets measured.
        tavrel::RunLoop loop;
        app::QDMQuarantineServerConnection connection{"/qm.sock"};
        tavrel::notify::LocalNotificationCenter center;
        app::QDMQuarantineManagerAdaptor adaptor{loop, connection, center};
        app::QDMThreatsTableModel model{adaptor};
        app::QDMThreatsArrayController arranged;
        arranged.setSourceModel(&model);
        std::vector<std::chrono::steady_clock::time_point> changeTimes;
        adaptor.setListObserver({[&] { model.threatsWillChange(); },
                                 [&] {
                                     model.threatsDidChange();
                                     // Taken after the model has finished its reset, so the times
                                     // mark completed table changes.
                                     changeTimes.push_back(std::chrono::steady_clock::now());
                                 }});
        auto lastTick = std::chrono::steady_clock::now();
        double stall = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        // The ticker runs on the GUI thread, so a handler that blocks it delays the next tick. The
        // longest gap between two ticks is the stall; since ticks are 1 ms apart, even an idle
        // thread shows about 1 ms.
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const auto now = std::chrono::steady_clock::now();
            stall =
                std::max(stall, std::chrono::duration<double, std::milli>(now - lastTick).count());
            lastTick = now;
        });
        const auto started = std::chrono::steady_clock::now();
        adaptor.requestRescan();
        // With NO_TICKER set in the environment, the run goes without the extra wake-ups of the
        // ticker, and the stall is reported as 0.
        if (std::getenv("NO_TICKER") == nullptr) {
            ticker.start();
        }
        // Set again so that the time spent in requestRescan does not count as a stall.
        lastTick = std::chrono::steady_clock::now();
        // Stays at -1 if no poll finds a queued message. The queue is looked at once a
        // millisecond, which is also the precision of the result.
        double firstArrival = -1;
        tavrel::Timer arrival = loop.addRepeatingTimer(1ms, [&] {
            if (firstArrival < 0 && adaptor.queuedMessageCount() > 0) {
                firstArrival = std::chrono::duration<double, std::milli>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();
            }
        });
        // Three seconds cover the one-second burst and the batches applied after it.
        loop.runFor(3s);
        state.counters["first_arrival_ms"] = firstArrival;
        ticker.stop();
        server.join();
        changes = static_cast<int>(changeTimes.size());
        if (!changeTimes.empty()) {
            state.counters["first_change_ms"] =
                std::chrono::duration<double, std::milli>(changeTimes.front() - started).count();
            state.counters["last_change_ms"] =
                std::chrono::duration<double, std::milli>(changeTimes.back() - started).count();
        }
        // Starts at the second change; with fewer than two, the spacing keeps its initial 1e9.
        for (std::size_t i = 1; i < changeTimes.size(); ++i) {
            shortestSpacingMs = std::min(
                shortestSpacingMs,
                std::chrono::duration<double, std::milli>(changeTimes[i] - changeTimes[i - 1])
                    .count());
        }
        longestStallMs = std::max(longestStallMs, stall);
        // The 200 different ids of the burst should end up as 200 rows, however many messages were
        // merged into one change.
        state.counters["rows"] = static_cast<double>(adaptor.countOfThreats());
    }
    state.counters["table_changes"] = changes;
    state.counters["shortest_spacing_ms"] = shortestSpacingMs;
    state.counters["longest_gui_stall_ms"] = longestStallMs;
}
BENCHMARK(BM_BurstOf2000ThreatListsInOneSecond)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return tavrel::bench::runQtBenchmarks(argc, argv);
}
