#include "web/engine/flow.h"

#include "platform/posix/thread_slot.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace ZTK {

Flow::~Flow() = default;

bool Flow::needsInput() const {
    return false;
}

std::size_t Flow::input(const char*, std::size_t count) {
    return count;
}

void Flow::eos() {}

std::size_t Flow::size() const {
    return 0;
}

std::size_t Flow::content(char*, std::size_t, std::uint64_t) const {
    return 0;
}

bool FlowChain::needsInput() const {
    return flow()->needsInput();
}

std::size_t FlowChain::input(const char* data, std::size_t count) {
    return flow()->input(data, count);
}

void FlowChain::eos() {
    flow()->eos();
}

bool FlowChain::hasOutput() const {
    return flow()->hasOutput();
}

std::size_t FlowChain::bytesAvailable() const {
    return flow()->bytesAvailable();
}

std::size_t FlowChain::output(char* buffer, std::size_t capacity) {
    return flow()->output(buffer, capacity);
}

std::size_t FlowChain::size() const {
    return flow()->size();
}

std::size_t FlowChain::content(char* buffer, std::size_t capacity, std::uint64_t offset) const {
    return flow()->content(buffer, capacity, offset);
}

namespace {

// Chunks used up, kept for the next inputs of this thread: a proxy stores a body or two for
// every exchange, each a block of about a page, and taking them from here spares the allocator
// a search of its larger bins (and the sweep of its small free blocks that such a search starts)
// per exchange. Bounded in each chunk's size and in bytes, so the pool holds at most a
// megabyte per thread whatever went through.
class SpareChunks {
  public:
    std::string take(const char* data, std::size_t count) {
        if (spares_.empty() || count < kSmallestKept || count > kLargestKept) {
            return std::string(data, count);
        }
        std::string chunk = std::move(spares_.back());
        spares_.pop_back();
        keptBytes_ -= chunk.capacity();
        chunk.assign(data, count);
        return chunk;
    }

    void giveBack(std::string& chunk) {
        if (chunk.capacity() >= kSmallestKept && chunk.capacity() <= kLargestKept &&
            keptBytes_ + chunk.capacity() <= kMostKeptBytes) {
            keptBytes_ += chunk.capacity();
            spares_.push_back(std::move(chunk));
        }
        chunk = std::string();
    }

  private:
    // Smaller chunks come from the allocator's fast caches anyway.
    static constexpr std::size_t kSmallestKept = 512;
    static constexpr std::size_t kLargestKept = 16 * 1024;
    // Room for the bodies of a few hundred connections given back in one pass of the loop and
    // taken again in the next.
    static constexpr std::size_t kMostKeptBytes = 1024 * 1024;
    std::vector<std::string> spares_;
    std::size_t keptBytes_ = 0;
};

// A store dropped late in the thread's teardown, after its pool is gone, frees its chunks itself.
std::string takeChunk(const char* data, std::size_t count) {
    SpareChunks* pool = tavrel::threadSlot<SpareChunks>();
    return pool == nullptr ? std::string(data, count) : pool->take(data, count);
}

void giveBackChunk(std::string& chunk) {
    if (SpareChunks* pool = tavrel::threadSlot<SpareChunks>()) {
        pool->giveBack(chunk);
    } else {
        chunk = std::string();
    }
}

} // namespace

// The chunks still held are those from `first` on, oldest first. A vector and an index rather
// than a deque: a deque allocates its map and a block as soon as it is made, and most stores
// (a response body each) never hold more than a chunk or two.
struct FlowStore::Impl {
    // Output chunks are dropped from the front once they are as many as those still held, and
    // at least this many: each chunk is moved once for every chunk dropped, at most.
    static constexpr std::size_t kDropOutputAfter = 16;

    std::vector<std::string> chunks;
    std::size_t first = 0;
    bool open = true;
    std::uint64_t readOffset = 0; // into oldest()
    // Bytes stored and not yet output: asked after every input, so kept rather than summed.
    std::size_t available = 0;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // A store dropped with chunks still held (a body passed on by whole-content reads, an
    // exchange cut short) gives them to the thread's next stores too.
    ~Impl() {
        for (std::size_t i = first; i < chunks.size(); ++i) {
            giveBackChunk(chunks[i]);
        }
    }

    bool empty() const { return first == chunks.size(); }
    const std::string& oldest() const { return chunks[first]; }

    // The oldest chunk is used up: its memory goes now, its slot with the next drop.
    void popOldest() {
        giveBackChunk(chunks[first]);
        ++first;
        if (first == chunks.size()) {
            chunks.clear();
            first = 0;
        } else if (first >= kDropOutputAfter && 2 * first >= chunks.size()) {
            chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(first));
            first = 0;
        }
    }
};

FlowStore::FlowStore() : impl_(std::make_unique<Impl>()) {}

FlowStore::~FlowStore() = default;

bool FlowStore::needsInput() const {
    return impl_->open;
}

std::size_t FlowStore::input(const char* data, std::size_t count) {
    if (data == nullptr) {
        return 0;
    }
    impl_->chunks.push_back(takeChunk(data, count));
    impl_->available += count;
    return count;
}

void FlowStore::eos() {
    impl_->open = false;
}

bool FlowStore::hasOutput() const {
    return !impl_->empty();
}

std::size_t FlowStore::bytesAvailable() const {
    return impl_->available;
}

std::size_t FlowStore::output(char* buffer, std::size_t capacity) {
    if (buffer == nullptr) {
        return 0;
    }
    std::size_t copied = 0;
    while (!impl_->empty()) {
        const std::string& oldest = impl_->oldest();
        const std::size_t take =
            std::min<std::size_t>(capacity - copied, oldest.size() - impl_->readOffset);
        std::copy_n(oldest.data() + impl_->readOffset, take, buffer + copied);
        copied += take;
        impl_->readOffset += take;
        impl_->available -= take;
        // A used-up chunk goes even when the buffer is full, so that a store whose bytes were
        // all taken stops reporting output (an empty chunk is used up as soon as it is reached).
        if (impl_->readOffset < oldest.size()) {
            break;
        }
        impl_->popOldest();
        impl_->readOffset = 0;
    }
    return copied;
}

std::size_t FlowStore::size() const {
    return bytesAvailable();
}

std::size_t FlowStore::content(char* buffer, std::size_t capacity, std::uint64_t offset) const {
    if (buffer == nullptr) {
        return 0;
    }
    std::size_t copied = 0;
    std::uint64_t skip = offset;
    const auto held = std::span(impl_->chunks).subspan(impl_->first);
    for (const std::string& chunk : held) {
        if (copied == capacity) {
            break;
        }
        if (skip >= chunk.size()) {
            skip -= chunk.size();
            continue;
        }
        const std::size_t take = std::min<std::size_t>(capacity - copied, chunk.size() - skip);
        std::copy_n(chunk.data() + skip, take, buffer + copied);
        copied += take;
        skip = 0;
    }
    return copied;
}

struct StoresTwist::Impl {
    Flow* in = nullptr;
    Flow* out = nullptr;
};

StoresTwist::StoresTwist(Flow* in, Flow* out) : impl_(std::make_unique<Impl>()) {
    setStores(in, out);
}

StoresTwist::~StoresTwist() = default;

void StoresTwist::setStores(Flow* in, Flow* out) {
    if (in != nullptr) {
        impl_->in = in;
    }
    if (out != nullptr) {
        impl_->out = out;
    }
}

bool StoresTwist::needsInput() const {
    return impl_->in != nullptr && impl_->in->needsInput();
}

std::size_t StoresTwist::input(const char* data, std::size_t count) {
    return impl_->in == nullptr ? count : impl_->in->input(data, count);
}

void StoresTwist::eos() {
    if (impl_->in != nullptr) {
        impl_->in->eos();
    }
}

bool StoresTwist::hasOutput() const {
    return bytesAvailable() != 0;
}

std::size_t StoresTwist::bytesAvailable() const {
    return impl_->out == nullptr ? 0 : impl_->out->bytesAvailable();
}

std::size_t StoresTwist::output(char* buffer, std::size_t capacity) {
    return impl_->out == nullptr ? 0 : impl_->out->output(buffer, capacity);
}

std::size_t StoresTwist::size() const {
    return impl_->out == nullptr ? 0 : impl_->out->size();
}

std::size_t StoresTwist::content(char* buffer, std::size_t capacity, std::uint64_t offset) const {
    return impl_->out == nullptr ? 0 : impl_->out->content(buffer, capacity, offset);
}

} // namespace ZTK
