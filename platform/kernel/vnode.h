// A file as the kernel hands it to an authorisation listener (vnode), with the operations a
// kernel extension makes on it. On the Linux host a vnode is backed by the descriptor of the
// file being opened; in tests by an in-memory file.
//
// Reads and writes are the extension's own I/O (IO_NOAUTH): they are neither authorised nor
// seen by any listener. A vnode is shared (std::shared_ptr): holding the pointer is holding a
// reference (vnode_ref), dropping it releases it (vnode_rele).
// Not for: opening files by path; the extension only ever works on the vnode it was given.
#pragma once

#include "platform/kernel/io_descriptor.h"
#include "platform/kernel/types.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrel::kernel {

// Which file a vnode is: two vnodes of one file compare equal.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

struct VnodeAttributes {
    TimeSpec changeTime;
    std::uint64_t dataSize = 0;
};

class Vnode {
  public:
    virtual ~Vnode() = default;

    virtual FileIdentity identity() const = 0;
    virtual bool isRegular() const = 0;     // vnode_isreg
    virtual bool isSystem() const = 0;      // vnode_issystem
    virtual bool onLocalVolume() const = 0; // MNT_LOCAL in the flags of the vnode's volume

    // vn_getpath: writes the path, NUL-terminated, and sets `length` to its size including the
    // NUL. ENOSPC when it does not fit (the buffer then holds an empty string when it has room
    // for one); other errors when the path cannot be had.
    virtual int path(std::span<char> buffer, std::size_t& length) const = 0;

    // vnode_getattr (change time and data size) and vnode_setattr (data size only), in
    // `context`.
    virtual int getAttributes(VnodeAttributes& attributes, const Context& context) = 0;
    virtual int setDataSize(std::uint64_t size, const Context& context) = 0;

    // VNOP_READ and VNOP_WRITE with IO_NOAUTH, in `context`: move the descriptor's remaining
    // bytes at its current offset and account for what moved. A read at or past the end moves
    // nothing and succeeds.
    virtual int read(IoDescriptor& io, const Context& context) = 0;
    virtual int write(IoDescriptor& io, const Context& context) = 0;
};

} // namespace tavrel::kernel
