// What reaches a GUI program's handlers, and how fast: a distributed notification from its post
// to the observer's handler, and a framed 200-byte message from a socket to its connection's
// delegate, on the program's run loop. Built twice: on the libev run loop (app_delivery_bench)
// and on the Qt run loop with the handler setting a label's text (app_delivery_qt_bench), so
// scripts/bench shows the two side by side.
#include "bench/support/latency.h"
#include "clients/scanserver/ipc_connection.h"
#include "platform/ipc/frame.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#ifdef TAVREL_BENCH_QT
#include <QApplication>
#include <QLabel>
#endif

namespace {

using namespace std::chrono_literals;

// Where a handler puts what it heard: a label on the Qt loop, a string on libev.
class Sink {
  public:
    void show(const std::string& text) {
#ifdef TAVREL_BENCH_QT
        label_.setText(QString::fromStdString(text));
#else
        text_ = text;
#endif
        ++count_;
    }
    int count() const {
        return count_;
    }

  private:
#ifdef TAVREL_BENCH_QT
    QLabel label_;
#else
    std::string text_;
#endif
    int count_ = 0;
};

void BM_NotificationToHandler(benchmark::State& state) {
    tavrel::testing::ScopedRoot root;
    tavrel::RunLoop loop;
    tavrel::notify::DistributedNotificationCenter center(loop);
    Sink sink;
    auto observer = center.addObserver(
        "com.tavrel.bench.gui", "",
        [&sink](const tavrel::notify::DistributedNotification& heard) { sink.show(heard.object); });
    int expected = 0;
    tavrel::bench::measureLatency(state, [&] {
        ++expected;
        center.post("com.tavrel.bench.gui", "scan-1");
        return loop.runUntil([&] { return sink.count() >= expected; }, 10s);
    });
}
BENCHMARK(BM_NotificationToHandler)->Iterations(2000)->UseRealTime();

class ToSink : public tavrel::scanclient::IPCConnectionDelegate {
  public:
    explicit ToSink(Sink& sink) : sink_(sink) {}
    void connectionTerminated(tavrel::scanclient::IPCConnection&) override {}
    void connectionDidReceiveMessage(tavrel::scanclient::IPCConnection&,
                                     const pl::Dictionary& message) override {
        sink_.show(message.begin()->second.stringOr(""));
    }

  private:
    Sink& sink_;
};

void BM_FramedMessageToHandler(benchmark::State& state) {
    tavrel::RunLoop loop;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    tavrel::UniqueFd peer(ends[1]);
    Sink sink;
    ToSink delegate(sink);
    auto connection =
        tavrel::scanclient::IPCConnection::create(tavrel::UniqueFd(ends[0]), &delegate);
    // A dictionary whose frame is 200 bytes.
    std::string text(150, 'x');
    std::vector<std::uint8_t> frame;
    for (std::size_t size = 150; size > 0; --size) {
        text.assign(size, 'x');
        frame = *tavrel::ipc::encodeFrame(pl::Value(pl::Dictionary{{"Text", text}}));
        if (frame.size() <= 200) {
            break;
        }
    }
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    int expected = 0;
    tavrel::bench::measureLatency(state, [&] {
        ++expected;
        if (::write(peer.get(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            return false;
        }
        return loop.runUntil([&] { return sink.count() >= expected; }, 10s);
    });
    connection->close();
}
BENCHMARK(BM_FramedMessageToHandler)->Iterations(5000)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
#ifdef TAVREL_BENCH_QT
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
