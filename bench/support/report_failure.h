// Runs a benchmark program's body and ends the program with the reason when setting the run up
// fails, rather than with an uncaught exception. Benchmarks only.
#pragma once

#include <cstdio>
#include <exception>

namespace tavrel::bench {

// What `body` returns, or 1 after printing what it threw.
template <class Body> int runReportingFailure(const Body& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

} // namespace tavrel::bench
