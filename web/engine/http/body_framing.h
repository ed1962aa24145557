// Where an HTTP body ends. LengthEncoding lets a fixed number of bytes through (Content-Length);
// ChunkEncoding follows the chunked transfer coding to its last chunk and trailer. Both pass the
// body's bytes unchanged, framing included, to the inner flow they own (a FlowStore wherever the
// engine makes one) and stop taking input where the body ends: bytes after it stay with the
// caller, who hands them to the next message.
//
//     ZTK::ChunkEncoding body(std::make_unique<ZTK::FlowStore>());
//     std::size_t used = body.input(data, count);   // raises on framing it cannot follow
//     body.size();                                  // the unframed length received so far
//
// Only size and content of ChunkEncoding remove the framing: they answer from an index of chunk
// data ranges kept as the bytes arrive (runs of equal chunks take one entry), so size costs the
// same however many chunks came and content costs what it copies.
// Limit: a chunk size line with more than 16 significant hex digits, or any framing error, makes
// input raise WebEngineException; the connection is then to be closed, since no boundary can be
// trusted after it.
// Threads: the thread of its engine.
// Not for: choosing the framing from a header (web/engine/http/http_message.h), decoding codings.
#pragma once

#include "web/engine/flow.h"

#include <cstdint>
#include <memory>

namespace ZTK {

class LengthEncoding : public Flow {
  public:
    // inner may be null: then nothing is taken.
    LengthEncoding(std::unique_ptr<Flow> inner, std::uint64_t length);
    ~LengthEncoding() override;
    LengthEncoding(const LengthEncoding&) = delete;
    LengthEncoding& operator=(const LengthEncoding&) = delete;

    bool needsInput() const override;
    // Takes at most the bytes the body still lacks. The inner flow is not told eos at the end.
    std::size_t input(const char* data, std::size_t count) override;
    void eos() override;
    bool hasOutput() const override;
    std::size_t bytesAvailable() const override;
    std::size_t output(char* buffer, std::size_t capacity) override;
    std::size_t size() const override;
    std::size_t content(char* buffer, std::size_t capacity, std::uint64_t offset) const override;

  private:
    std::unique_ptr<Flow> inner_;
    std::uint64_t remaining_;
};

class ChunkEncoding : public Flow {
  public:
    // The chunked framing parser, one character at a time: a state machine whose states are
    // 0 before a chunk size, 1 in the size, 2 in an extension, 3 after its CR, 4 after chunk
    // data, 5 after its CR, 6 in a trailer line, 7 after CR in it, 8 at the start of a trailer
    // line and 9 after CR there.
    class Chunk {
      public:
        virtual ~Chunk();

        // True when a size line with a non-zero size is complete (size() holds it) or when the
        // body's final empty line has been read. Raises WebEngineException on framing it cannot
        // follow.
        bool processChar(char c);
        // After a size line: wait for the line break after the chunk's data.
        void reset();

        std::uint32_t state() const { return state_; }
        std::uint64_t size() const { return size_; }

      private:
        bool endOfSizeLine();

        std::uint32_t state_ = 0;
        bool digitSeen_ = false;
        std::uint64_t size_ = 0;
    };

    explicit ChunkEncoding(std::unique_ptr<Flow> inner);
    ~ChunkEncoding() override;
    ChunkEncoding(const ChunkEncoding&) = delete;
    ChunkEncoding& operator=(const ChunkEncoding&) = delete;

    bool needsInput() const override;
    // Takes bytes up to and including the body's last one; the inner flow gets them as one
    // input, and eos after that last byte.
    std::size_t input(const char* data, std::size_t count) override;
    void eos() override;
    bool hasOutput() const override;
    std::size_t bytesAvailable() const override;
    std::size_t output(char* buffer, std::size_t capacity) override;
    // The unframed length: the declared sizes of the chunks whose size line is complete and
    // followed by at least one received byte. Output taken does not lower it.
    std::size_t size() const override;
    // Copies the unframed body from offset on, as far as it is still held: bytes already output
    // are gone, and an offset among them gives 0.
    std::size_t content(char* buffer, std::size_t capacity, std::uint64_t offset) const override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace ZTK
