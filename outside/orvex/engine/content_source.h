// Random access to the bytes being scanned: the host's stream object, or bytes in memory (a
// scanned buffer, or an archive member unpacked to look inside it).
#pragma once

#include "outside/orvex/orvex_abi.h"

#include <cstdint>
#include <optional>
#include <span>

namespace orvex {

class ContentSource {
  public:
    virtual ~ContentSource() = default;
    // Reads up to length bytes at offset into buffer; *done fewer than length means the end.
    virtual ORVEX_RESULT readAt(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t length,
                                std::uint32_t* done) = 0;
    // All the content, when it already lies in memory: it is then matched where it is, without
    // a copy.
    virtual std::optional<std::span<const std::uint8_t>> inMemory() const { return std::nullopt; }
};

class MemorySource final : public ContentSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    ORVEX_RESULT readAt(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t length,
                        std::uint32_t* done) override;
    std::optional<std::span<const std::uint8_t>> inMemory() const override { return bytes_; }

  private:
    std::span<const std::uint8_t> bytes_;
};

// Reads through the host's stream (slots of CIOrvexStream2), seeking only when the next read does
// not continue the last one.
class HostStreamSource final : public ContentSource {
  public:
    explicit HostStreamSource(OrvexStream* stream) : stream_(stream) {}
    ORVEX_RESULT readAt(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t length,
                        std::uint32_t* done) override;
    // The length the host reports, when it can.
    std::optional<std::uint64_t> declaredLength();

  private:
    OrvexStream* stream_;
    std::optional<std::uint64_t> position_;
};

} // namespace orvex
