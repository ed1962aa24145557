// A network buffer chain (mbuf) as kernel-control messages travel in it: a sequence of bytes
// of a fixed size. Filling and reading it go through the kernel (Kernel::copyIntoPacket,
// Kernel::copyFromPacket), which may fail as mbuf_copyback and mbuf_copydata may.
// Not for: queueing it to a connection (Kernel::enqueuePacket).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tavrel::kernel {

class Packet {
  public:
    Packet() = default;
    explicit Packet(std::size_t size) : bytes_(size) {}
    explicit Packet(std::span<const std::byte> bytes) : bytes_(bytes.begin(), bytes.end()) {}

    // mbuf_len summed over the chain.
    std::size_t size() const { return bytes_.size(); }
    std::span<std::byte> bytes() { return bytes_; }
    std::span<const std::byte> bytes() const { return bytes_; }

  private:
    std::vector<std::byte> bytes_;
};

} // namespace tavrel::kernel
