// ZTK::WebEngineException: the web engine's refusal. Its text names the misuse or the refused
// input (an HTTP head or body the engine will not frame, a missing content-type detector). The
// engine catches it only where a refusal has an answer of its own (a message left without a body
// at the end of input, a content type left unknown); otherwise it passes to whoever drives the
// engine, who guards every call and closes that connection (engine.h). Decompression errors have
// their own type (contenttype/decompression.h), caught inside the engine.
// Threads: any (a value type).
// Not for: errors that cross the engine's owner callbacks or a thread.
#pragma once

#include <exception>
#include <string>

namespace ZTK {

class WebEngineException : public std::exception {
  public:
    explicit WebEngineException(const char* message) : message_(message) {}
    ~WebEngineException() override = default;

    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

} // namespace ZTK
