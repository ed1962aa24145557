// Tavrel::Decompression: one zlib inflate stream, fed a block of bytes and read in pieces, for
// the content type detection of compressed bodies. GZIP reads the gzip wrapper only, DEFLATE the
// zlib wrapper only: a raw deflate stream is an error for both.
//
//     Tavrel::Decompression inflater(Tavrel::Decompression::Type::GZIP);
//     inflater.setInput(bytes, count);
//     std::size_t got = inflater.readOutput(buffer, sizeof buffer);   // 0: nothing more now
//
// Errors of the stream raise Tavrel::DecompressionException; the input must outlive its reading.
// Threads: a stream is read by one thread at a time.
// Not for: bounding the output (each caller decides how much it reads).
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

namespace Tavrel {

class DecompressionException : public std::exception {
  public:
    explicit DecompressionException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

class Decompression {
  public:
    enum class Type { DEFLATE = 0, GZIP = 1 };

    explicit Decompression(Type type);
    ~Decompression();
    Decompression(const Decompression&) = delete;
    Decompression& operator=(const Decompression&) = delete;

    // The stream reads from these bytes until they are used up.
    void setInput(const char* bytes, std::size_t count);
    bool needsInput() const;
    void noMoreInput();
    // Inflates once into buffer; returns the bytes produced (0 when nothing could be).
    std::size_t readOutput(char* buffer, std::size_t capacity);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Tavrel
