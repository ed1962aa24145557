// ZTK::WebEngineException: the one exception type of the web engine. Its text names the misuse
// or the refused input; whoever drives the engine catches it and closes that connection.
// Threads: any (a value type).
// Not for: errors that cross the engine's owner interface or a thread (nothing here catches).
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
