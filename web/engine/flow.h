// The web engine's byte pipes. A Flow is one end of a pipe: bytes go in with input and come out
// with output. FlowChain forwards every operation to another flow, FlowStore keeps the bytes it
// is given, one chunk per input, and StoresTwist reads into one flow and writes out of another.
//
// Ownership: a FlowStore owns its chunks; a StoresTwist borrows its two flows, which must outlive
// it; a FlowChain names the flow it forwards to through flow() and owns nothing itself.
// Threads: a flow belongs to one engine and is used by one thread at a time.
// Not for: sockets or pumping (the engine's owner drives the flows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ZTK {

class Flow {
  public:
    virtual ~Flow();

    // True while the flow takes more input.
    virtual bool needsInput() const;
    // Offers count bytes; returns how many were taken (0 to count). The caller keeps the rest
    // and offers it again later.
    virtual std::size_t input(const char* data, std::size_t count);
    // No more input will come.
    virtual void eos();
    // Output is pending, possibly held back: bytesAvailable may still be 0.
    virtual bool hasOutput() const = 0;
    // How many bytes output may give now. Callers take no more than this.
    virtual std::size_t bytesAvailable() const = 0;
    // Moves up to capacity pending bytes into buffer; returns the count.
    virtual std::size_t output(char* buffer, std::size_t capacity) = 0;
    // The size of the flow's content.
    virtual std::size_t size() const;
    // Copies up to capacity bytes of the content from offset on without removing them.
    virtual std::size_t content(char* buffer, std::size_t capacity, std::uint64_t offset) const;
};

// Forwards each operation to flow(); subclasses interpose on single operations.
class FlowChain : public Flow {
  public:
    bool needsInput() const override;
    std::size_t input(const char* data, std::size_t count) override;
    void eos() override;
    bool hasOutput() const override;
    std::size_t bytesAvailable() const override;
    std::size_t output(char* buffer, std::size_t capacity) override;
    std::size_t size() const override;
    std::size_t content(char* buffer, std::size_t capacity, std::uint64_t offset) const override;

    virtual Flow* flow() const = 0;
};

// Keeps every input as its own chunk (an empty input too, and input after eos) until output
// has taken its last byte. It grows without a limit: whoever feeds it bounds what it is given.
// content counts its offset from the first byte of the oldest chunk still held, bytes of that
// chunk already output included; size counts only the bytes not yet output.
class FlowStore : public Flow {
  public:
    FlowStore();
    ~FlowStore() override;
    FlowStore(const FlowStore&) = delete;
    FlowStore& operator=(const FlowStore&) = delete;

    bool needsInput() const override;
    std::size_t input(const char* data, std::size_t count) override;
    void eos() override;
    bool hasOutput() const override;
    std::size_t bytesAvailable() const override;
    std::size_t output(char* buffer, std::size_t capacity) override;
    std::size_t size() const override;
    std::size_t content(char* buffer, std::size_t capacity, std::uint64_t offset) const override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Input goes to one borrowed flow, output comes from another; either may be absent, and then
// input is taken and dropped, and no output is reported.
class StoresTwist : public Flow {
  public:
    explicit StoresTwist(Flow* in = nullptr, Flow* out = nullptr);
    ~StoresTwist() override;
    StoresTwist(const StoresTwist&) = delete;
    StoresTwist& operator=(const StoresTwist&) = delete;

    // Sets each of the two that is not null.
    void setStores(Flow* in, Flow* out);

    bool needsInput() const override;
    std::size_t input(const char* data, std::size_t count) override;
    void eos() override;
    bool hasOutput() const override;
    std::size_t bytesAvailable() const override;
    std::size_t output(char* buffer, std::size_t capacity) override;
    std::size_t size() const override;
    std::size_t content(char* buffer, std::size_t capacity, std::uint64_t offset) const override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ZTK
