// Kernel locks as the kernel extensions use them: a mutex (lck_mtx) that can be slept on
// (Kernel::sleep releases and retakes it), and a reader-writer lock (lck_rw). Both are plain
// C++ locks, usable with std::lock_guard, std::unique_lock and std::shared_lock.
// Not for: making them; extensions get them from Kernel::allocateMutex and
// Kernel::allocateRwLock, which may fail as the kernel's allocations may.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace tavrel::kernel {

class Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

class RwLock {
  public:
    RwLock() = default;
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock() { lock_.lock(); }
    bool try_lock() { return lock_.try_lock(); }
    void unlock() { lock_.unlock(); }
    void lock_shared() { lock_.lock_shared(); }
    bool try_lock_shared() { return lock_.try_lock_shared(); }
    void unlock_shared() { lock_.unlock_shared(); }

  private:
    std::shared_mutex lock_;
};

} // namespace tavrel::kernel
