// Where a program or file the build made (or a file of the source tree) is, found at run time.
//
// Tests name the programs they start by compile definitions. Holding absolute paths, those
// would make every test object depend on the folder the tree was built in, and a clone built in
// another folder would miss the compiler cache for all of them. The build writes them relative
// to the build root instead (cmake/RelocatablePaths.cmake), and this finds the build root from
// the running program's own place, which the build also writes down relative:
// TAVREL_EXE_TO_BUILD_ROOT. The build forces this header into the targets that need it.
//
// Threads: any.
#pragma once

#ifdef __cplusplus
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

// An absolute path of `fromBuildRoot`, valid for the life of the process.
inline const char* tavrel_built_path(const char* fromBuildRoot) {
    static std::mutex mutex;
    static std::set<std::string> paths;
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
#ifdef TAVREL_EXE_TO_BUILD_ROOT
    const std::filesystem::path root = program.parent_path() / TAVREL_EXE_TO_BUILD_ROOT;
#else
    const std::filesystem::path root = program.parent_path();
#endif
    const std::string path = (root / fromBuildRoot).lexically_normal().string();
    std::lock_guard lock(mutex);
    return paths.insert(path).first->c_str();
}
#endif
