// The main of a benchmark program that needs Qt widgets: the offscreen platform unless the
// caller chose one, one QApplication for all benchmarks, then Google Benchmark.
#pragma once

#include <QApplication>
#include <benchmark/benchmark.h>
#include <cstdlib>

namespace tavrel::bench {

inline int runQtBenchmarks(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace tavrel::bench
