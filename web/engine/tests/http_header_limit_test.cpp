/*
 * Checks that a header block is refused once it passes kMaxHeadBytes, and that the header does not
 * hold much more than that on the way. feedUntilRefused offers bytes in pieces of one size and
 * compares the process's live heap with a reading taken before the header existed. The tests then
 * check the count accepted, the raise and the peak, and that the limit itself is still allowed.
 */
#include "web/engine/exception.h"
#include "web/engine/http/head_limit.h"
#include "web/engine/http/http_header.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer brings its own allocator, so its runtime does the counting in such builds and
// mallinfo2 in the others.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

// Bytes the process has allocated and not freed.
std::size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

struct Outcome {
    std::size_t accepted = 0; // bytes of the pieces taken before input raised
    bool raised = false;
    std::size_t peakHeld = 0; // the most heap the header held after any input
};

// Feeds bytes in pieces of `piece` bytes until the header raises or closes.
Outcome feedUntilRefused(const std::string& bytes, std::size_t piece) {
    Outcome outcome;
    const std::size_t before = liveHeapBytes();
    ZTK::HTTPHeader header;
    try {
        for (std::size_t at = 0; at < bytes.size() && header.needsInput(); at += piece) {
            const std::size_t size = std::min(piece, bytes.size() - at);
            // An input that raises never reaches the addition, so a refused piece counts as 0
            // bytes, even when it is the whole text.
            outcome.accepted += header.input(bytes.data() + at, size);
            const std::size_t now = liveHeapBytes();
            // The sizes are unsigned; without the comparison, a heap smaller than at the start
            // would wrap to a huge peak.
            outcome.peakHeld = std::max(outcome.peakHeld, now > before ? now - before : 0);
        }
    } catch (const ZTK::WebEngineException& e) {
        EXPECT_STREQ(e.what(), "Header block too large");
        outcome.raised = true;
    }
    // Measures once more while the header is alive, because a raise skips the reading inside the
    // loop.
    const std::size_t now = liveHeapBytes();
    outcome.peakHeld = std::max(outcome.peakHeld, now > before ? now - before : 0);
    return outcome;
}

std::string shortLines(std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        bytes += "X-A: b\r\n";
    }
    return bytes;
}

TEST(HTTPHeaderLimit, AHeadPastTheLimitRaisesAndHoldsUnderTwiceTheLimit) {
    const std::string noLineEnd(10 * 1024 * 1024, 'a');
    const std::string manyLines = shortLines(100000);
    const struct {
        const char* name;
        const std::string& bytes;
        std::size_t piece;
        // At once, the only piece is refused, so 0 is all that can be asked. With 4096-byte pieces
        // the refusal comes when fewer than 4096 bytes of room are left, hence the limit less
        // 4095.
        std::size_t acceptedAtLeast;
    } cases[] = {
        {"10 MB without a line end, at once", noLineEnd, noLineEnd.size(), 0},
        {"10 MB without a line end, 4 KiB at a time", noLineEnd, 4096,
         ZTK::kMaxHeadBytes - 4096 + 1},
        {"100,000 short lines, at once", manyLines, manyLines.size(), 0},
        // 8-byte lines fill the limit exactly: the next line's first byte is refused.
        {"100,000 short lines, a line at a time", manyLines, 8, ZTK::kMaxHeadBytes},
        {"100,000 short lines, a byte at a time", manyLines, 1, ZTK::kMaxHeadBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = feedUntilRefused(c.bytes, c.piece);
        EXPECT_TRUE(outcome.raised);
        EXPECT_GE(outcome.accepted, c.acceptedAtLeast);
        EXPECT_LE(outcome.accepted, ZTK::kMaxHeadBytes);
        // The 800,000 bytes of short lines must pass the limit, so this bound is below 1.6 MB, far
        // less than the 10 MB offered at once.
        EXPECT_LT(outcome.peakHeld, 2 * ZTK::kMaxHeadBytes) << outcome.peakHeld;
    }
}

TEST(HTTPHeaderLimit, AHeadOfExactlyTheLimitIsAccepted) {
    for (const std::size_t size : {ZTK::kMaxHeadBytes, ZTK::kMaxHeadBytes + 1}) {
        // The 7 bytes are "X: " and the two line ends, so the value fills the head to exactly the
        // wanted size.
        const std::string head = "X: " + std::string(size - 7, 'v') + "\r\n\r\n";
        ASSERT_EQ(head.size(), size);
        ZTK::HTTPHeader header;
        if (size <= ZTK::kMaxHeadBytes) {
            EXPECT_EQ(header.input(head.data(), head.size()), size);
            EXPECT_TRUE(header.isMetadataComplete());
            EXPECT_EQ(header.bytesAvailable(), size);
        } else {
            EXPECT_THROW(header.input(head.data(), head.size()), ZTK::WebEngineException);
        }
    }
}

} // namespace
