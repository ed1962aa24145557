// A fresh root prefix for a benchmark that runs the suite's daemons: a folder made from a mkdtemp
// pattern, readable by every user, TAVREL_ROOT set to it, and a virus data set holding the
// standard test file's signature written in it. Benchmarks only.
#pragma once

#include "outside/orvex/dataset/data_set_writer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace tavrel::bench {

// The root's path; nullopt with *error when it cannot be made.
inline std::optional<std::string> rootWithStandardDataSet(std::string pattern, std::string* error) {
    if (::mkdtemp(pattern.data()) == nullptr) {
        *error = std::string("mkdtemp: ") + std::strerror(errno);
        return std::nullopt;
    }
    ::chmod(pattern.c_str(), 0755);
    ::setenv("TAVREL_ROOT", pattern.c_str(), 1);
    orvex::dataset::Description description;
    description.files.push_back(
        {"main.jdf", "", "", {orvex::dataset::standardTestFileSignature()}});
    if (!orvex::dataset::writeDataSet(description, pattern, error)) {
        return std::nullopt;
    }
    return pattern;
}

} // namespace tavrel::bench
