// A task posted to a run loop: any callable taking nothing, moved in and run once or dropped.
//
// A callable of up to kInlineBytes that moves without throwing is kept inside the task, so that
// posting it allocates nothing: a busy loop posts a task for nearly every event, and
// std::function keeps any capture with a shared or weak pointer on the heap. A larger one is kept
// on the heap.
//
// An empty std::function or a null function pointer makes an empty task, as it would make an
// empty std::function.
//
// Threads: a task is moved between threads, never used by two at once.
// Not for: copying (a task owns its callable), callables taking arguments.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace tavrel {

class Task {
  public:
    static constexpr std::size_t kInlineBytes = 48;

    Task() noexcept = default;
    Task(std::nullptr_t) noexcept {} // NOLINT(google-explicit-constructor): as std::function

    template <typename Callable, typename Stored = std::decay_t<Callable>,
              typename = std::enable_if_t<!std::is_same_v<Stored, Task> &&
                                          std::is_invocable_r_v<void, Stored&>>>
    Task(Callable&& callable) { // NOLINT(google-explicit-constructor): as std::function
        if constexpr (std::is_pointer_v<Stored> || std::is_member_pointer_v<Stored> ||
                      std::is_same_v<Stored, std::function<void()>>) {
            if (!callable) {
                return;
            }
        }
        if constexpr (storedInline<Stored>()) {
            ::new (static_cast<void*>(storage_)) Stored(std::forward<Callable>(callable));
            ops_ = &kInlineOps<Stored>;
        } else {
            ::new (static_cast<void*>(storage_))
                Stored*(new Stored(std::forward<Callable>(callable)));
            ops_ = &kHeapOps<Stored>;
        }
    }

    Task(Task&& other) noexcept { takeFrom(other); }
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            takeFrom(other);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }

    // Runs the callable; the task keeps it (a task is dropped after it runs). Throws
    // std::bad_function_call when empty, as std::function does.
    void operator()() {
        if (ops_ == nullptr) {
            throw std::bad_function_call();
        }
        ops_->invoke(storage_);
    }

  private:
    struct Ops {
        void (*invoke)(void* storage);
        // Moves the callable from one storage into the other, which holds nothing, and leaves
        // the first holding nothing.
        void (*relocate)(void* from, void* to) noexcept;
        void (*destroy)(void* storage) noexcept;
    };

    template <typename Stored> static constexpr bool storedInline() {
        return sizeof(Stored) <= kInlineBytes && alignof(Stored) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<Stored>;
    }

    template <typename Stored> static Stored& inlineCallable(void* storage) noexcept {
        return *std::launder(static_cast<Stored*>(storage));
    }

    template <typename Stored>
    static constexpr Ops kInlineOps = {
        [](void* storage) { inlineCallable<Stored>(storage)(); },
        [](void* from, void* to) noexcept {
            Stored& source = inlineCallable<Stored>(from);
            ::new (to) Stored(std::move(source));
            source.~Stored();
        },
        [](void* storage) noexcept { inlineCallable<Stored>(storage).~Stored(); },
    };

    template <typename Stored> static Stored* heapCallable(void* storage) noexcept {
        return *std::launder(static_cast<Stored**>(storage));
    }

    template <typename Stored>
    static constexpr Ops kHeapOps = {
        [](void* storage) { (*heapCallable<Stored>(storage))(); },
        [](void* from, void* to) noexcept { ::new (to) Stored*(heapCallable<Stored>(from)); },
        [](void* storage) noexcept { delete heapCallable<Stored>(storage); },
    };

    void takeFrom(Task& other) noexcept {
        if (other.ops_ != nullptr) {
            other.ops_->relocate(other.storage_, storage_);
            ops_ = std::exchange(other.ops_, nullptr);
        }
    }

    void reset() noexcept {
        if (ops_ != nullptr) {
            std::exchange(ops_, nullptr)->destroy(storage_);
        }
    }

    alignas(std::max_align_t) unsigned char storage_[kInlineBytes] = {};
    const Ops* ops_ = nullptr;
};

} // namespace tavrel
