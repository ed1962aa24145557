// One object of a kind per thread that code running late in the thread's teardown may still ask
// for: once the thread has destroyed it, threadSlot() answers null and the caller does without
// it. A plain flag records that; it needs no destruction, so it stays readable until the end.
//
// For: spares a thread keeps to save allocations (a frame decoder's block, body chunks, a call's
// message). Each use names a type of its own, which is the slot's identity.
// Not for: state anyone relies on (it may be gone), or sharing between threads.
#pragma once

namespace tavrel {

template <typename T> T* threadSlot() {
    thread_local bool gone = false;
    struct Holder {
        T value;
        Holder() = default;
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        ~Holder() { gone = true; }
    };
    thread_local Holder holder;
    return gone ? nullptr : &holder.value;
}

} // namespace tavrel
