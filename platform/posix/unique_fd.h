// Owns one file descriptor and closes it when dropped. Move-only.
// Not for: sharing a descriptor; hand out get() to callers that only borrow it.
#pragma once

#include <unistd.h>
#include <utility>

namespace tavrel {

class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }

    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            // Linux releases the descriptor even when close reports an error; retrying could
            // close a number another thread has just been given.
            ::close(fd_);
        }
        fd_ = fd;
    }

    // Closes now and answers close's result, for writers that must see a late write error.
    int close() noexcept {
        if (fd_ < 0) {
            return 0;
        }
        return ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
};

} // namespace tavrel
