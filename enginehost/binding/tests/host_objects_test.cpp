/*
 * Host streams are driven here through their slot table, the way the engine calls them, with a
 * scripted StreamAccess standing behind them as the content. Each case sets the script, calls a
 * slot, then compares the result code, the reported count and the stream's position, which one
 * stream carries from call to call. The last test instead replaces an option list on one thread
 * while walking it on another.
 */
#include "enginehost/binding/archive_option_list.h"
#include "enginehost/binding/host_objects.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <forward_list>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <vector>

namespace tavrel::enginebinding {
namespace {

// One answer of the scripted content: `count` bytes said to answer a request for `asked`.
struct Chunk {
    std::uint32_t count;
    std::uint32_t asked;
};

// Content reached through a script: each read appends its chunks in order and fails at the
// first one the target refuses; writes claim `claimedWritten`.
class ScriptedAccess final : public StreamAccess {
  public:
    std::vector<Chunk> chunks;
    std::optional<std::uint64_t> contentSize;
    std::uint32_t claimedWritten = 0;
    int destroyed = 0;

    // Every chunk is taken from the start of the 64-byte block, so a scripted count must not
    // exceed 64. Chunks appended before a refusal stay delivered.
    ORVEX_RESULT read(HostStream&, std::uint64_t, ReadTarget& target) override {
        static const std::array<std::uint8_t, 64> kBytes = [] {
            std::array<std::uint8_t, 64> bytes{};
            bytes.fill(0xAB);
            return bytes;
        }();
        for (const Chunk& chunk : chunks) {
            if (!target.append(kBytes.data(), chunk.count, chunk.asked)) {
                return ORVEX_E_STREAM_READ;
            }
        }
        return ORVEX_S_OK;
    }
    ORVEX_RESULT write(HostStream&, std::uint64_t, const std::uint8_t*, std::uint32_t,
                       std::uint32_t& written) override {
        written = claimedWritten;
        return ORVEX_S_OK;
    }
    std::optional<std::uint64_t> size(HostStream&) override { return contentSize; }
    ORVEX_RESULT truncate(HostStream&, std::uint64_t) override { return ORVEX_S_OK; }
    // The access object frees the stream, so the fixture must not touch stream_ once destroyed is
    // above zero.
    void destroy(HostStream* stream) override {
        ++destroyed;
        delete stream;
    }
};

class HostStreamTest : public ::testing::Test {
  protected:
    HostStreamTest() { initialiseHostStream(*stream_, access_); }
    ~HostStreamTest() override {
        // A test that already released the stream to zero has had it deleted; releasing again
        // would use freed memory.
        if (access_.destroyed == 0) {
            object()->slots->Release(object());
        }
    }

    OrvexStream* object() { return asOrvexStream(stream_); }

    ScriptedAccess access_;
    HostStream* stream_ = new HostStream{};
};

// A chunk is refused when its count exceeds what it answers (6 for 5) or the room left. With a
// size of 8, the first 5 bytes fit and the next 5 would make 10, so the read fails yet reports 5
// and the position goes from 100 to 105.
TEST_F(HostStreamTest, AReadDeliversOnlyWhatFitsBothTheRequestAndTheEnginesBuffer) {
    const struct {
        const char* name;
        std::vector<Chunk> chunks;
        std::uint32_t size; // what the engine asks for
        ORVEX_RESULT result;
        std::uint32_t done; // also how far the position moves
    } cases[] = {
        {"whole", {{10, 10}}, 10, ORVEX_S_OK, 10},
        {"in two chunks", {{6, 6}, {4, 4}}, 10, ORVEX_S_OK, 10},
        {"short: the end", {{4, 10}}, 10, ORVEX_S_OK, 4},
        {"more than asked", {{6, 5}}, 10, ORVEX_E_STREAM_READ, 0},
        {"more than the buffer holds", {{5, 5}, {5, 5}}, 8, ORVEX_E_STREAM_READ, 5},
        {"nothing asked", {{0, 0}}, 0, ORVEX_S_OK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        access_.chunks = c.chunks;
        stream_->position = 100;
        std::array<std::uint8_t, 32> buffer{};
        std::uint32_t done = 999; // what the engine left there counts for nothing
        EXPECT_EQ(object()->slots->ReadStream(object(), buffer.data(), c.size, &done), c.result);
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(stream_->position, 100 + c.done);
        // A refused chunk must leave no part of itself behind: the filled bytes equal the reported
        // count exactly.
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xAB), c.done);
        EXPECT_TRUE(
            std::all_of(buffer.begin() + c.size, buffer.end(), [](auto b) { return b == 0; }));
    }
}

// A claim equal to the 4 bytes given is the largest accepted. A claim of 5 resets the count from 4
// to 0 and leaves the position at 4.
TEST_F(HostStreamTest, AWriteClaimingMoreThanItWasGivenFailsAndCountsNothing) {
    const std::uint8_t bytes[4] = {};
    std::uint32_t done = 999;
    access_.claimedWritten = 4;
    EXPECT_EQ(object()->slots->WriteStream(object(), bytes, 4, &done), ORVEX_S_OK);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(stream_->position, 4u);
    access_.claimedWritten = 5;
    EXPECT_EQ(object()->slots->WriteStream(object(), bytes, 4, &done), ORVEX_E_STREAM_WRITE);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(stream_->position, 4u);
}

// The offset travels as two 32-bit halves, so -10 arrives as 0xFFFFFFF6 and 0xFFFFFFFF, and adding
// it to 1000 wraps round to 990. A failed seek leaves the position at 1000.
TEST_F(HostStreamTest, SeeksFromEachOrigin) {
    const struct {
        const char* name;
        std::uint64_t offset;
        std::uint32_t origin;
        std::optional<std::uint64_t> contentSize;
        ORVEX_RESULT result;
        std::uint64_t position; // from 1000
    } cases[] = {
        {"start", 5, 0, std::nullopt, ORVEX_S_OK, 5},
        {"forward", 5, 1, std::nullopt, ORVEX_S_OK, 1005},
        {"back: the offset is signed", static_cast<std::uint64_t>(-10), 1, std::nullopt, ORVEX_S_OK,
         990},
        {"end", static_cast<std::uint64_t>(-2), 2, 4000, ORVEX_S_OK, 3998},
        {"end of a content of unknown size", 0, 2, std::nullopt, ORVEX_E_STREAM_SEEK, 1000},
        {"unknown origin", 5, 3, 4000, ORVEX_E_INVALIDARG, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        access_.contentSize = c.contentSize;
        stream_->position = 1000;
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        EXPECT_EQ(object()->slots->SeekStream(object(), static_cast<std::uint32_t>(c.offset),
                                              static_cast<std::uint32_t>(c.offset >> 32), c.origin,
                                              &low, &high),
                  c.result);
        EXPECT_EQ(stream_->position, c.position);
    }
}

TEST_F(HostStreamTest, AReferenceThatWouldWrapTheCountIsRefused) {
    void* same = nullptr;
    // The count is set directly, since reaching it by AddRef would take over four billion calls.
    stream_->referenceCount = 0xFFFFFFFFu;
    EXPECT_EQ(object()->slots->AddRef(object()), static_cast<std::uint32_t>(ORVEX_E_UNEXPECTED));
    EXPECT_EQ(object()->slots->QueryInterface(object(), &IID_IUnknown, &same), ORVEX_E_UNEXPECTED);
    EXPECT_EQ(stream_->referenceCount, 0xFFFFFFFFu);
    // Back to one reference, so that this Release is the last and the fixture's destructor skips
    // its own.
    stream_->referenceCount = 1;
    EXPECT_EQ(object()->slots->Release(object()), 0u);
    EXPECT_EQ(access_.destroyed, 1);
}

// The two lists differ in length and share no name, so a walk that mixed them could equal neither.
TEST(ArchiveOptionListTest, AWalkSeesOneWholeListWhileAnotherThreadReplacesIt) {
    const std::vector<std::string> first = {"Zip", "GZip"};
    const std::vector<std::string> second = {"Tar", "Cab", "Rar", "Sit"};
    const auto listOf = [](const std::vector<std::string>& names) {
        return std::forward_list<std::string>(names.begin(), names.end());
    };
    ArchiveOptionList list;
    list.replace(listOf(first));
    std::atomic<bool> replacing = true;
    std::thread replacer([&] {
        for (int i = 0; i < 2000; ++i) {
            // The last round, i = 1999, is odd and installs first, which the final check relies
            // on.
            list.replace(listOf(i % 2 == 0 ? second : first));
        }
        replacing = false;
    });
    int mixed = 0;
    // Testing the flag after the walk guarantees at least one walk, even if the replacer finishes
    // early.
    do {
        std::vector<std::string> seen;
        list.forEach([&seen](const std::string& name) {
            seen.push_back(name);
            return true;
        });
        mixed += seen != first && seen != second ? 1 : 0;
    } while (replacing);
    replacer.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(list.names(), first);
}

} // namespace
} // namespace tavrel::enginebinding
