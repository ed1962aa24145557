// The handle that keeps one observer of a notification centre registered: dropping or resetting
// it unregisters the observer. Move-only. Shared by the in-process and distributed centres.
#pragma once

#include <functional>
#include <utility>

namespace tavrel::notify {

class ObserverRegistration {
  public:
    ObserverRegistration() = default;
    // `unregister` runs once, when the handle is reset or destroyed.
    explicit ObserverRegistration(std::function<void()> unregister)
        : unregister_(std::move(unregister)) {}
    ObserverRegistration(ObserverRegistration&& other) noexcept
        : unregister_(std::exchange(other.unregister_, nullptr)) {}
    ObserverRegistration& operator=(ObserverRegistration&& other) noexcept {
        if (this != &other) {
            reset();
            unregister_ = std::exchange(other.unregister_, nullptr);
        }
        return *this;
    }
    ~ObserverRegistration() { reset(); }
    ObserverRegistration(const ObserverRegistration&) = delete;
    ObserverRegistration& operator=(const ObserverRegistration&) = delete;

    void reset() {
        if (auto unregister = std::exchange(unregister_, nullptr)) {
            unregister();
        }
    }
    explicit operator bool() const { return static_cast<bool>(unregister_); }

  private:
    std::function<void()> unregister_;
};

} // namespace tavrel::notify
