#include "web/engine/http/body_framing.h"

#include "web/engine/exception.h"
#include "web/engine/string_util.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>

namespace ZTK {

namespace {

bool endsSizeDigits(char c) {
    return c == '\r' || c == '\n' || c == ';' || c == '\t' || c == ' ';
}

} // namespace

LengthEncoding::LengthEncoding(std::unique_ptr<Flow> inner, std::uint64_t length)
    : inner_(std::move(inner)), remaining_(length) {}

LengthEncoding::~LengthEncoding() = default;

bool LengthEncoding::needsInput() const {
    return remaining_ != 0 && inner_ != nullptr && inner_->needsInput();
}

std::size_t LengthEncoding::input(const char* data, std::size_t count) {
    if (inner_ == nullptr || remaining_ == 0 || count == 0) {
        return 0;
    }
    const std::size_t offered =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, count));
    const std::size_t taken = inner_->input(data, offered);
    remaining_ -= taken;
    return taken;
}

void LengthEncoding::eos() {
    if (inner_ != nullptr) {
        inner_->eos();
    }
    remaining_ = 0;
}

bool LengthEncoding::hasOutput() const {
    return inner_ != nullptr && inner_->hasOutput();
}

std::size_t LengthEncoding::bytesAvailable() const {
    return inner_ != nullptr ? inner_->bytesAvailable() : 0;
}

std::size_t LengthEncoding::output(char* buffer, std::size_t capacity) {
    return inner_ != nullptr ? inner_->output(buffer, capacity) : 0;
}

std::size_t LengthEncoding::size() const {
    return inner_ != nullptr ? inner_->size() : 0;
}

std::size_t LengthEncoding::content(char* buffer, std::size_t capacity,
                                    std::uint64_t offset) const {
    return inner_ != nullptr ? inner_->content(buffer, capacity, offset) : 0;
}

ChunkEncoding::Chunk::~Chunk() = default;

bool ChunkEncoding::Chunk::endOfSizeLine() {
    if (size_ != 0) {
        state_ = 4;
        return true;
    }
    state_ = 8;
    return false;
}

bool ChunkEncoding::Chunk::processChar(char c) {
    switch (state_) {
    case 0:
        if (HTTPUtil::isWhiteSpace(c)) {
            return false;
        }
        state_ = 1;
        [[fallthrough]];
    case 1: {
        const int digit = HTTPUtil::hexValue(c);
        if (digit >= 0) {
            // A seventeenth significant digit would shift the size's top digit out: a peer
            // reading all the digits would frame the body elsewhere.
            if ((size_ >> 60) != 0) {
                throw WebEngineException("Chunk size has more than 16 hex digits");
            }
            size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
            digitSeen_ = true;
            return false;
        }
        if (!endsSizeDigits(c)) {
            throw WebEngineException("Unexpected character when expecting ; or CRLF");
        }
        if (!digitSeen_) {
            throw WebEngineException("No hex in chunk header");
        }
        state_ = 2;
        [[fallthrough]];
    }
    case 2:
        if (HTTPUtil::isLineFeed(c)) {
            return endOfSizeLine();
        }
        if (HTTPUtil::isCarriageReturn(c)) {
            state_ = 3;
        }
        return false;
    case 3:
        if (!HTTPUtil::isLineFeed(c)) {
            throw WebEngineException("Unexpected character when we expected LF after extension");
        }
        return endOfSizeLine();
    case 4:
    case 5:
        if (HTTPUtil::isCarriageReturn(c) && state_ == 4) {
            state_ = 5;
            return false;
        }
        if (!HTTPUtil::isLineFeed(c)) {
            throw WebEngineException("Unexpected char when expecting LF");
        }
        state_ = 0;
        digitSeen_ = false;
        return false;
    case 6:
    case 7:
        if (HTTPUtil::isLineFeed(c)) {
            state_ = 8;
        } else if (HTTPUtil::isCarriageReturn(c) && state_ == 6) {
            state_ = 7;
        }
        return false;
    case 8:
        if (HTTPUtil::isLineFeed(c)) {
            state_ = 4;
            size_ = 0;
            return true;
        }
        state_ = HTTPUtil::isCarriageReturn(c) ? 9 : 6;
        return false;
    case 9:
        if (!HTTPUtil::isLineFeed(c)) {
            throw WebEngineException("Unexpected char when expecting trailer terminator CR");
        }
        state_ = 4;
        size_ = 0;
        return true;
    default:
        return false;
    }
}

void ChunkEncoding::Chunk::reset() {
    state_ = 4;
    digitSeen_ = false;
    size_ = 0;
}

// Positions are counted in raw body bytes from the body's first byte ("raw") and in unframed
// bytes ("unframed"). The inner store drops each input once output has taken all of it; held
// mirrors those inputs, so that released says how many raw bytes are gone and inner content
// offsets are raw positions less released.
struct ChunkEncoding::Impl {
    // Chunks of one size whose data starts lie one stride apart: a sender writes most bodies
    // with one chunk size and one size-line form, so most bodies take a handful of runs, and a
    // body of tiny chunks costs no index memory a chunk.
    struct DataRun {
        std::uint64_t raw;      // where the first chunk's data starts
        std::uint64_t unframed; // its unframed offset
        std::uint64_t size;     // of each chunk
        std::uint64_t stride;   // from one chunk's data start to the next one's
        std::uint64_t count;

        std::uint64_t unframedEnd() const { return unframed + size * count; }
        // Saturated: a declared size near 2^64 would wrap past the data still held.
        std::uint64_t rawEnd() const {
            const std::uint64_t lastStart = raw + stride * (count - 1);
            return size > std::numeric_limits<std::uint64_t>::max() - lastStart
                       ? std::numeric_limits<std::uint64_t>::max()
                       : lastStart + size;
        }
    };

    // Small pieces are copied out of windows read from the store, so that a body of tiny
    // chunks costs one store read (a walk of its inputs) per window rather than per chunk. A
    // window covers about the raw bytes the copy still needs (framing included, a 1-byte chunk
    // takes six), within these bounds.
    static constexpr std::size_t kMinWindowBytes = 64 * 1024;
    static constexpr std::size_t kMaxWindowBytes = 1024 * 1024;
    static constexpr std::size_t kDirectCopyBytes = 512;

    struct RawWindow {
        std::uint64_t start = 0;
        std::string bytes;
    };

    // What input changes of the index, to be put back when the input is refused.
    struct IndexMark {
        std::size_t runs;
        std::optional<DataRun> newestRun;
        std::uint64_t declared;
        std::uint64_t newestDataStart;
        std::uint64_t newestSize;
    };

    std::unique_ptr<Flow> inner;
    Chunk parser;
    std::uint64_t remaining = 0;
    bool ended = false;
    std::uint64_t received = 0;
    std::uint64_t declared = 0;
    std::uint64_t newestDataStart = 0; // raw start of the newest chunk's data
    std::uint64_t newestSize = 0;
    std::deque<DataRun> runs;
    std::deque<std::uint64_t> held;
    std::uint64_t outputTotal = 0;
    std::uint64_t released = 0;

    IndexMark mark() const {
        return {runs.size(), runs.empty() ? std::nullopt : std::optional<DataRun>(runs.back()),
                declared, newestDataStart, newestSize};
    }

    void restore(const IndexMark& m) {
        runs.resize(m.runs);
        if (m.newestRun.has_value()) {
            runs.back() = *m.newestRun;
        }
        declared = m.declared;
        newestDataStart = m.newestDataStart;
        newestSize = m.newestSize;
    }

    void addChunk(std::uint64_t dataStart, std::uint64_t size) {
        if (size > std::numeric_limits<std::uint64_t>::max() - declared) {
            throw WebEngineException("Chunked body longer than 2^64 bytes");
        }
        DataRun* run = runs.empty() ? nullptr : &runs.back();
        const bool extends = run != nullptr && run->size == size &&
                             (run->count == 1 || dataStart - newestDataStart == run->stride);
        if (extends) {
            if (run->count == 1) {
                run->stride = dataStart - run->raw;
            }
            ++run->count;
        } else {
            runs.push_back({dataStart, declared, size, 0, 1});
        }
        declared += size;
        newestDataStart = dataStart;
        newestSize = size;
    }

    void pass(const char* data, std::size_t count) {
        if (count == 0) {
            return;
        }
        inner->input(data, count);
        received += count;
        held.push_back(count);
    }

    void release() {
        while (!held.empty() && outputTotal - released >= held.front()) {
            released += held.front();
            held.pop_front();
        }
        while (!runs.empty() && runs.front().rawEnd() <= released) {
            runs.pop_front();
        }
    }

    std::size_t copyRaw(std::uint64_t raw, char* buffer, std::size_t count) const {
        return raw < released ? 0 : inner->content(buffer, count, raw - released);
    }

    std::size_t readRaw(std::uint64_t raw, char* buffer, std::size_t count, std::size_t stillWanted,
                        RawWindow& window) const {
        if (count >= kDirectCopyBytes) {
            return copyRaw(raw, buffer, count);
        }
        if (raw < window.start || raw + count > window.start + window.bytes.size()) {
            const std::size_t span = std::clamp(std::min(stillWanted, kMaxWindowBytes) * 8,
                                                kMinWindowBytes, kMaxWindowBytes);
            window.start = raw;
            window.bytes.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(span, received - raw)));
            window.bytes.resize(copyRaw(raw, window.bytes.data(), window.bytes.size()));
        }
        const std::uint64_t inWindow = window.start + window.bytes.size() - raw;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, inWindow));
        std::memcpy(buffer, window.bytes.data() + (raw - window.start), take);
        return take;
    }

    std::size_t parse(const char* data, std::size_t count) {
        std::size_t i = 0;
        while (i < count) {
            if (remaining > 0) {
                if (count - i <= remaining) {
                    remaining -= count - i;
                    break;
                }
                i += static_cast<std::size_t>(remaining);
                remaining = 0;
            }
            if (parser.processChar(data[i])) {
                const std::uint64_t size = parser.size();
                if (size == 0) {
                    pass(data, i + 1);
                    inner->eos();
                    ended = true;
                    return i + 1;
                }
                addChunk(received + i + 1, size);
                remaining = size;
                parser.reset();
            }
            ++i;
        }
        pass(data, count);
        return count;
    }
};

ChunkEncoding::ChunkEncoding(std::unique_ptr<Flow> inner) : impl_(std::make_unique<Impl>()) {
    impl_->inner = std::move(inner);
}

ChunkEncoding::~ChunkEncoding() = default;

bool ChunkEncoding::needsInput() const {
    return impl_->inner != nullptr && !impl_->ended && impl_->inner->needsInput();
}

std::size_t ChunkEncoding::input(const char* data, std::size_t count) {
    Impl& c = *impl_;
    if (c.inner == nullptr || c.ended || data == nullptr) {
        return 0;
    }
    // On a framing error nothing of this input is taken: the chunks it declared are forgotten
    // again, so that size and content still describe the bytes the store holds.
    const Impl::IndexMark before = c.mark();
    try {
        return c.parse(data, count);
    } catch (const WebEngineException&) {
        c.restore(before);
        throw;
    }
}

void ChunkEncoding::eos() {
    if (impl_->inner != nullptr) {
        impl_->inner->eos();
    }
}

bool ChunkEncoding::hasOutput() const {
    return impl_->inner != nullptr && impl_->inner->hasOutput();
}

std::size_t ChunkEncoding::bytesAvailable() const {
    return impl_->inner != nullptr ? impl_->inner->bytesAvailable() : 0;
}

std::size_t ChunkEncoding::output(char* buffer, std::size_t capacity) {
    Impl& c = *impl_;
    if (c.inner == nullptr) {
        return 0;
    }
    const std::size_t given = c.inner->output(buffer, capacity);
    c.outputTotal += given;
    c.release();
    return given;
}

std::size_t ChunkEncoding::size() const {
    const Impl& c = *impl_;
    // A chunk counts once a byte follows its size line, whether or not that byte is data.
    const bool newestAwaitsData = c.newestSize != 0 && c.received == c.newestDataStart;
    return static_cast<std::size_t>(c.declared - (newestAwaitsData ? c.newestSize : 0));
}

std::size_t ChunkEncoding::content(char* buffer, std::size_t capacity, std::uint64_t offset) const {
    const Impl& c = *impl_;
    if (buffer == nullptr || c.inner == nullptr || c.runs.empty()) {
        return 0;
    }
    const auto after = std::upper_bound(
        c.runs.begin(), c.runs.end(), offset,
        [](std::uint64_t wanted, const Impl::DataRun& run) { return wanted < run.unframed; });
    if (after == c.runs.begin() || offset >= (after - 1)->unframedEnd()) {
        return 0;
    }
    std::size_t r = static_cast<std::size_t>(after - c.runs.begin()) - 1;
    std::uint64_t chunk = (offset - c.runs[r].unframed) / c.runs[r].size;
    std::uint64_t skip = (offset - c.runs[r].unframed) % c.runs[r].size;
    Impl::RawWindow window;
    std::size_t copied = 0;
    while (copied < capacity && r < c.runs.size()) {
        const Impl::DataRun& run = c.runs[r];
        const std::uint64_t raw = run.raw + chunk * run.stride + skip;
        if (raw >= c.received) {
            break;
        }
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>({run.size - skip, capacity - copied, c.received - raw}));
        const std::size_t got = c.readRaw(raw, buffer + copied, wanted, capacity - copied, window);
        copied += got;
        if (got < wanted || skip + got < run.size) {
            break;
        }
        skip = 0;
        if (++chunk == run.count) {
            chunk = 0;
            ++r;
        }
    }
    return copied;
}

} // namespace ZTK
