// A vnode backed by an open descriptor of the file being accessed (a fanotify event's
// descriptor, or one a test hands in). The descriptor raises no access events of its own when
// it came from fanotify, so reads through it are the extension's own unauthorised I/O; writes
// go through one reopen of /proc/self/fd/N for writing, made on first need, which the host's
// interception answers at once as the host's own access.
// Not for: opening files by path, or descriptors of anything but a regular file or directory.
#pragma once

#include "platform/kernel/vnode.h"
#include "platform/posix/unique_fd.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace tavrel::kernel::host {

// Whether a file-system magic number (statfs f_type) is one of a network file system.
bool isNetworkFileSystem(long magic);

class FdVnode final : public Vnode {
  public:
    // Takes the descriptor; identity and type are read once, here. The change time and size
    // read with them answer getAttributes until this vnode writes: a vnode lives for one
    // access, whose check asks at once, and a file another process changed in between is no
    // different from one changed just after.
    explicit FdVnode(UniqueFd fd);

    int descriptor() const { return fd_.get(); }

    FileIdentity identity() const override { return identity_; }
    bool isRegular() const override { return regular_; }
    // Linux has no system-file flag on its files.
    bool isSystem() const override { return false; }
    bool onLocalVolume() const override;
    int path(std::span<char> buffer, std::size_t& length) const override;
    int getAttributes(VnodeAttributes& attributes, const Context& context) override;
    int setDataSize(std::uint64_t size, const Context& context) override;
    int read(IoDescriptor& io, const Context& context) override;
    int write(IoDescriptor& io, const Context& context) override;

  private:
    // The descriptor to write through, opened on first use; -1 with the error when it cannot be.
    int writable(int& error);
    // A read of the file, at most `size` bytes at `offset`: what pread answers, as errno below 0.
    ssize_t readAt(std::byte* into, std::size_t size, std::uint64_t offset);
    // Serves io from the read-ahead window as far as it holds io's offset: bytes moved.
    std::size_t takeFromWindowLocked(IoDescriptor& io);
    void forgetWindow();

    UniqueFd fd_;
    FileIdentity identity_;
    bool regular_ = false;
    bool onBlockDevice_ = false; // then on a local volume without asking the file system
    VnodeAttributes attributes_;
    std::atomic<bool> attributesCurrent_{false};
    std::mutex writerMutex_; // guards writer_
    UniqueFd writer_;
    // A scan reads the file from start to end in small chunks: once a read starts where the last
    // one ended, the file is read a window at a time and the chunks are served from it.
    std::mutex windowMutex_; // guards the four below
    std::unique_ptr<std::byte[]> window_;
    std::uint64_t windowStart_ = 0;
    std::size_t windowLength_ = 0;
    std::uint64_t lastReadEnd_ = std::numeric_limits<std::uint64_t>::max();
};

} // namespace tavrel::kernel::host
