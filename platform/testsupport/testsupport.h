// Small fixtures shared by the tests of every module: an environment variable set for one scope,
// and a temporary folder (directly under /tmp, so socket paths below it stay short) removed at
// the end of its scope. Test code only.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace tavrel::testing {

class ScopedEnv {
  public:
    // value nullptr unsets the variable for the scope.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            saved_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (saved_) {
            setenv(name_.c_str(), saved_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

class ScopedTempDir {
  public:
    ScopedTempDir() {
        std::string pattern = "/tmp/tv.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~ScopedTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A temporary folder that is also the suite's root prefix (TAVREL_ROOT) for the scope.
class ScopedRoot {
  public:
    ScopedRoot() : env_("TAVREL_ROOT", dir_.path().c_str()) {}
    const std::string& path() const { return dir_.path(); }

  private:
    ScopedTempDir dir_;
    ScopedEnv env_;
};

// How many descriptors this process holds now (one of them the listing's own).
inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// 0 when the file opens for reading, else the error number (an on-access denial is EPERM).
inline int openError(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    return 0;
}

// The plain user the tests act as (nobody), and a command line that runs argv as that user with
// no supplementary groups. Root only: tests that need it skip when not root.
inline constexpr unsigned kPlainUserId = 65534;

inline std::vector<std::string> asPlainUser(std::vector<std::string> argv) {
    const std::string id = std::to_string(kPlainUserId);
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid", id,
                                        "--regid",          id,        "--clear-groups"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

} // namespace tavrel::testing
