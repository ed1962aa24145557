// From a file refused on access to the alert window's first paint, beside the real TavrelConfigD,
// TavrelAntiVirus and Vigimon with its host guarding a folder (the desktop daemons fixture, so
// this runner is a GoogleTest program and needs root). Printed, over 20 infected files, each
// opened once with the window closed before: the p50 and p90 of open-refused to first paint, and
// in the same run the p50 of a distributed notification's own post-to-delivery time on this
// loop. Nothing is judged here.
#include "desktop/testsupport/desktop_daemons.h"
#include "uiserver/alert_windows.h"

#include <QApplication>
#include <QEvent>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace tavrel::app::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 20;

// Records when its window is painted.
class PaintWatch : public QObject {
  public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted) {
            painted = Clock::now();
        }
        return false;
    }
    std::optional<Clock::time_point> painted;
};

double percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

class AlertBench : public DesktopDaemonsTest {};

TEST_F(AlertBench, DeniedOpenToFirstPaint) {
    writeCommonSettings({{"NonDisinfectAction", "D"}});
    startDaemons();
    startVigimon();
    if (HasFatalFailure()) {
        return;
    }
    notify::DistributedNotificationCenter center(loop_);
    uiserver::AlertWindows alerts(loop_);
    const auto alertObservation =
        center.addObserver("com.tavrel.vigimon.alert", "",
                           [&](const notify::DistributedNotification& alert) {
                               alerts.displayAlertForThreat(alert.userInfo, std::nullopt);
                           },
                           {{std::vector<uid_t>{0}}});
    ASSERT_TRUE(alertObservation);
    uiserver::AlertWindow& window = alerts.threatAlert().window();
    PaintWatch watch;
    window.installEventFilter(&watch);

    std::vector<double> toPaint;
    for (int file = 0; file < kFiles; ++file) {
        window.hide();
        watch.painted.reset();
        const std::string path = guardedFolder() + "/bench-" + std::to_string(file) + ".bin";
        std::ofstream(path) << "head " << scanserver::testing::kTrojanMarker << " " << file;
        Clock::time_point refused;
        ASSERT_TRUE(waitFor([&] {
            const UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            refused = Clock::now();
            return !opened && errno == EPERM;
        }));
        ASSERT_TRUE(waitFor([&] { return watch.painted.has_value(); }, 30s)) << daemonLog();
        toPaint.push_back(milliseconds(*watch.painted - refused));
    }

    std::vector<double> delivery;
    Clock::time_point posted;
    bool delivered = false;
    const auto markObservation =
        center.addObserver("com.tavrel.bench.mark", "",
                           [&](const notify::DistributedNotification&) { delivered = true; });
    for (int post = 0; post < kFiles; ++post) {
        delivered = false;
        posted = Clock::now();
        center.post("com.tavrel.bench.mark");
        ASSERT_TRUE(waitFor([&] { return delivered; }, 10s));
        delivery.push_back(milliseconds(Clock::now() - posted));
    }
    std::cout << "refused open to first paint, " << kFiles << " files: p50 "
              << percentile(toPaint, 0.5) << " ms, p90 " << percentile(toPaint, 0.9) << " ms\n"
              << "notification post to delivery: p50 " << percentile(delivery, 0.5) << " ms, p90 "
              << percentile(delivery, 0.9) << " ms" << std::endl;
}

} // namespace
} // namespace tavrel::app::testing
