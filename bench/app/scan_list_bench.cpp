// The scan list at 1,000 scans, on the offscreen platform: loading the model from definition
// files, the sorted model and 1,000 panels laid out (with the process's resident size, to set
// against the Qt floor of floor_bench), the re-sort after a rename, and a burst of progress for
// one scan at 100 messages a second: what each message costs the GUI thread and how many panels
// it lays out again (none should move).
#include "app/scans/scan_list_view.h"
#include "app/scans/sorted_scan_model.h"
#include "app/scans/tests/scan_test_environment.h"
#include "bench/support/qt_benchmark_main.h"
#include "outside/scankit/scan_keys.h"
#include "platform/testsupport/testsupport.h"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fstream>
#include <sys/stat.h>

namespace {

using namespace tavrel::app;
constexpr int kScans = 1000;

double residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stod(line.substr(6));
        }
    }
    return 0;
}

// 1,000 user scans on disk under a temporary root.
struct ScanFolder {
    ScanFolder() {
        ::chmod(root.path().c_str(), 0755);
        for (int index = 0; index < kScans; ++index) {
            auto scan = tavrel::scanclient::ClientScan::create();
            scan->setName("Scan " + std::to_string((index * 7919) % kScans));
            scan->setGroup(4);
            scan->setOwnerUID(::getuid());
            scan->scope().insertObjectInScanItemsAtIndex(
                scankit::QDMScanItem::scanItemWithPathEnabled("/srv/data/" + std::to_string(index),
                                                              true),
                0);
            scan->saveScan();
        }
    }
    tavrel::testing::ScopedRoot root;
};

void BM_ModelLoad(benchmark::State& state) {
    ScanFolder folder;
    tavrel::RunLoop loop;
    ScanTestEnvironment surroundings;
    for (auto _ : state) {
        KVQScanManager manager(surroundings.environment());
        manager.loadAll();
        benchmark::DoNotOptimize(manager.scans().size());
    }
}
BENCHMARK(BM_ModelLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SortedModelAndPanels(benchmark::State& state) {
    ScanFolder folder;
    tavrel::RunLoop loop;
    ScanTestEnvironment surroundings;
    KVQScanManager manager(surroundings.environment());
    manager.loadAll();
    QDMScanDestructiveAlert alert(manager);
    for (auto _ : state) {
        SortedScanModel sorted(manager);
        QScrollArea area;
        area.resize(600, 800);
        auto* list = new KVQScanListView(manager, alert, &area);
        list->addPanelsForScans(manager.scans());
        area.show();
        QApplication::processEvents();
        state.counters["resident_KiB"] = residentKiB();
    }
}
BENCHMARK(BM_SortedModelAndPanels)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The list, its model and one scan's place in them, shared by the two last benchmarks.
struct LoadedList {
    LoadedList() : manager(surroundings.environment()), alert(manager) {
        manager.loadAll();
        sorted = std::make_unique<SortedScanModel>(manager);
        area.resize(600, 800);
        list = new KVQScanListView(manager, alert, &area);
        list->addPanelsForScans(manager.scans());
        area.show();
        QApplication::processEvents();
    }
    ScanFolder folder;
    tavrel::RunLoop loop;
    ScanTestEnvironment surroundings;
    KVQScanManager manager;
    QDMScanDestructiveAlert alert;
    std::unique_ptr<SortedScanModel> sorted;
    QScrollArea area;
    KVQScanListView* list = nullptr;
};

void BM_ResortAfterRename(benchmark::State& state) {
    LoadedList loaded;
    const ScanPtr scan = loaded.manager.scans().front();
    int round = 0;
    for (auto _ : state) {
        scan->setName("Renamed " + std::to_string(++round));
        loaded.list->layoutView();
    }
}
BENCHMARK(BM_ResortAfterRename)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_ProgressBurst(benchmark::State& state) {
    LoadedList loaded;
    const ScanPtr scan = loaded.manager.scans().front();
    scan->setValueForKey(scankit::QDMScanExecutionStateKey, std::uint32_t{2});
    const std::size_t layoutsBefore = loaded.list->layoutCount();
    std::uint64_t remaining = 1'000'000;
    double worst = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        scan->setValueForKey(scankit::QDMScanFilesRemainingKey, --remaining);
        QApplication::processEvents();
        worst = std::max(worst, std::chrono::duration<double, std::milli>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    }
    state.counters["panel_layouts"] =
        static_cast<double>(loaded.list->layoutCount() - layoutsBefore);
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_ProgressBurst)->Unit(benchmark::kMicrosecond)->Iterations(100)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return tavrel::bench::runQtBenchmarks(argc, argv);
}
