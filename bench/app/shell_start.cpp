// The desktop application's start for shell_start_bench: the program's surroundings, delegate,
// scan model, Quarantine Manager, settings client and scan window, ending at the scan window's
// first paint (exit 0). "--idle": stays one second after the paint and prints its resident size
// ("resident_kib N"). "--watch SECONDS": stays that long after the paint with a 10 ms tick on the
// GUI thread and prints the longest time the thread was away ("longest_stall_ms N"), counted
// from the program's start.
#include "app/shell/application_delegate.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

using namespace tavrel;
using namespace tavrel::app;

namespace {

class FirstPaint : public QObject {
  public:
    explicit FirstPaint(std::function<void()> painted) : painted_(std::move(painted)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && painted_) {
            auto painted = std::move(painted_);
            painted_ = nullptr;
            QTimer::singleShot(0, painted);
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> painted_;
};

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    QApplication application(argc, argv);
    const bool idle = argc > 1 && std::strcmp(argv[1], "--idle") == 0;
    const int watchSeconds =
        argc > 2 && std::strcmp(argv[1], "--watch") == 0 ? std::atoi(argv[2]) : 0;
    RunLoop loop;
    KVQApplicationDelegate::initializeClass();
    // The stall watch runs from the start: the launch's own calls count.
    qint64 last = 0;
    qint64 longest = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = sinceStart.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    tick.start(10);
    auto delegate = std::make_shared<KVQApplicationDelegate>(standardApplicationEnvironment(loop));
    FirstPaint watcher([&] {
        if (idle) {
            QTimer::singleShot(1000, [] {
                std::printf("resident_kib %ld\n", residentKiB());
                QApplication::quit();
            });
        } else if (watchSeconds > 0) {
            QTimer::singleShot(watchSeconds * 1000, [&] {
                std::printf("longest_stall_ms %lld\n", static_cast<long long>(longest));
                QApplication::quit();
            });
        } else {
            QApplication::quit();
        }
    });
    delegate->applicationDidFinishLaunching();
    delegate->scanWindowController()->window()->installEventFilter(&watcher);
    delegate->scanWindowController()->window()->update();
    const int status = QApplication::exec();
    std::fflush(stdout);
    return status;
}
