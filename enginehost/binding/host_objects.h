// The two host objects every engine binding hands to its engine: the stream the engine scans
// (and, when it disinfects, writes) and the sink of its scan callbacks. Their slot tables,
// reference counting, argument checks, position, seek and length live here once; what differs
// per binding is supplied by it: how the stream's bytes are read, written and sized (a
// StreamAccess), and how a callback is answered (a NotifyAnswer).
//
// Reference counts keep rules that differ between the two kinds as the engine's interfaces
// define them: a stream refuses a count that would wrap and a release below zero; a notify sink
// refuses new references from 0x7FFFFFFF on and never counts below zero. An object's type tag is
// cleared before it is freed, so that a stale pointer is no longer taken for one of ours.
//
// The engine's `*done` of a read or write is set to 0 on entry and then only to what the
// binding's access delivered, which is never more than the engine asked for: a peer that claims
// more bytes can neither make the stream copy past the engine's buffer nor be counted beyond it.
//
// Not for: where the bytes come from (each binding's access), or the engine's set-up.
// Threads: an object is used by the one scan that holds it.
#pragma once

#include "outside/orvex/orvex_abi.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace tavrel::enginebinding {

inline constexpr std::uint32_t kNotifyReferenceLimit = 0x7FFFFFFFu;

// The engine's buffer of one read call, filled in order by the chunks the binding receives.
class ReadTarget {
  public:
    ReadTarget(void* buffer, std::uint32_t size)
        : buffer_(static_cast<std::uint8_t*>(buffer)), size_(size) {}

    // Copies a chunk of `count` bytes that answers a request for `asked`; refused (nothing
    // copied) when the count exceeds what was asked or the room left.
    [[nodiscard]] bool append(const void* bytes, std::uint32_t count, std::uint32_t asked);
    // Where the next chunk, of at most `asked` bytes, goes when it is received in place.
    std::span<std::uint8_t> space(std::uint32_t asked) {
        return {buffer_ + filled_, std::min(asked, room())};
    }
    // Counts a chunk received in place into space(asked); refused as append refuses.
    [[nodiscard]] bool receivedInPlace(std::uint32_t count, std::uint32_t asked);
    // What the call delivers after all: nothing (the bytes already copied stay counted in the
    // stream's position, where they were read).
    void discard() { delivered_ = 0; }

    std::uint32_t room() const { return size_ - filled_; }
    std::uint32_t filled() const { return filled_; }
    std::uint32_t delivered() const { return delivered_; }

  private:
    std::uint8_t* buffer_;
    std::uint32_t size_;
    std::uint32_t filled_ = 0;
    std::uint32_t delivered_ = 0;
};

struct HostStream;

// How a binding reaches the content behind its streams. Each method gets the stream it serves
// (the binding's own type, derived from HostStream, so it may cast back to it).
class StreamAccess {
  public:
    // Fills `target` with the bytes from `offset` on, as far as its room; ending short of that
    // means the end of the content.
    virtual ORVEX_RESULT read(HostStream& stream, std::uint64_t offset, ReadTarget& target) = 0;
    // Writes `bytes` at `offset`, counting in `written` what was written (at most `size`).
    virtual ORVEX_RESULT write(HostStream& stream, std::uint64_t offset, const std::uint8_t* bytes,
                               std::uint32_t size, std::uint32_t& written) = 0;
    // The content's size, or nothing when it cannot be learned.
    virtual std::optional<std::uint64_t> size(HostStream& stream) = 0;
    virtual ORVEX_RESULT truncate(HostStream& stream, std::uint64_t length) = 0;
    // Frees the stream once its last reference is released.
    virtual void destroy(HostStream* stream) = 0;

  protected:
    ~StreamAccess() = default;
};

// The stream object as the engine sees it (the slot table first); a binding derives its stream
// from it, adding what its access needs.
struct HostStream {
    const OrvexStreamSlots* slots = nullptr;
    std::uint32_t referenceCount = 0;
    OrvexGuid typeTag{};
    std::uint64_t position = 0;
    StreamAccess* access = nullptr;
};

// A binding's access to its own stream type: `own` casts the stream back, `destroy` frees it as
// the type it was made as.
template <typename Stream> class StreamAccessTo : public StreamAccess {
  public:
    void destroy(HostStream* stream) final { delete static_cast<Stream*>(stream); }

  protected:
    static Stream& own(HostStream& stream) { return static_cast<Stream&>(stream); }
    ~StreamAccessTo() = default;
};

// Makes `stream` a live stream object with one reference, served by `access`.
void initialiseHostStream(HostStream& stream, StreamAccess& access);

inline OrvexStream* asOrvexStream(HostStream* stream) {
    return reinterpret_cast<OrvexStream*>(stream);
}

// The answer to one scan callback: `goOn` (ORVEX_S_CONTINUE, or ORVEX_S_CONTINUE_AFTER_THREAT
// after a threat) or another answer, for the scan that registered `token`.
using NotifyAnswer = ORVEX_RESULT (*)(void* token, ORVEX_RESULT goOn);

// The notify interface a sink offers: the second has no classification and stream callbacks.
enum class NotifyInterface { Version2, Version3 };

struct HostNotify {
    const OrvexNotifySlots* slots = nullptr;
    OrvexGuid typeTag{};
    std::uint32_t referenceCount = 0;
    NotifyAnswer answer = nullptr;
};

// A new sink with one reference, or nullptr when memory is exhausted.
HostNotify* newHostNotify(NotifyInterface interface, NotifyAnswer answer);

inline OrvexNotify* asOrvexNotify(HostNotify* notify) {
    return reinterpret_cast<OrvexNotify*>(notify);
}

} // namespace tavrel::enginebinding
