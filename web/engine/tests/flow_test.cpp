/*
 * Checks the flow classes from the bottom up: a store that queues bytes in chunks, an adapter that
 * sends input to one flow and reads output from another, the filters that link a left and a right
 * flow, and a wrapper that owns an inner transaction. Bytes go in through put and come back
 * through take, which uses them up, or peek, which leaves them in place. What is held and what is
 * still to be output can differ within the oldest chunk, and the tests of content turn on that.
 * The final test counts destructions to follow ownership.
 */
#include "web/engine/exception.h"
#include "web/engine/filter.h"
#include "web/engine/flow.h"
#include "web/engine/simple_transaction.h"
#include "web/engine/string_util.h"

#include <functional>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

// An empty string still gives a non-null pointer with length 0, so this is a real empty input,
// unlike the null one in InputCases.
std::size_t put(ZTK::Flow& flow, const std::string& bytes) {
    return flow.input(bytes.data(), bytes.size());
}

std::string take(ZTK::Flow& flow, std::size_t capacity) {
    std::string buffer(capacity, '\0');
    buffer.resize(flow.output(buffer.data(), capacity));
    return buffer;
}

std::string peek(const ZTK::Flow& flow, std::size_t capacity, std::uint64_t offset) {
    std::string buffer(capacity, '\0');
    buffer.resize(flow.content(buffer.data(), capacity, offset));
    return buffer;
}

TEST(FlowStore, OutputCopiesAcrossChunkBorders) {
    ZTK::FlowStore store;
    EXPECT_EQ(put(store, "abc"), 3u);
    EXPECT_EQ(put(store, "de"), 2u);
    EXPECT_EQ(store.bytesAvailable(), 5u);
    // Leaves "c" in the first chunk, so the next take must join the rest of one chunk to the whole
    // of another.
    EXPECT_EQ(take(store, 2), "ab");
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(take(store, 10), "cde");
    EXPECT_FALSE(store.hasOutput());
    EXPECT_EQ(store.bytesAvailable(), 0u);
    EXPECT_EQ(store.output(nullptr, 10), 0u);
}

// Used-up chunks are reused by later stores of the same thread: a reused one holds exactly the
// new bytes, whatever size the chunk had before.
TEST(FlowStore, AChunkUsedBeforeHoldsOnlyItsNewBytes) {
    for (const std::size_t before : {600u, 4000u, 16000u}) {
        {
            ZTK::FlowStore first;
            put(first, std::string(before, 'a'));
            put(first, std::string(before, 'b'));
            EXPECT_EQ(take(first, 2 * before).size(), 2 * before);
        }
        // After 600 bytes, 512 is a smaller new content and 700 a larger one, so a reused chunk is
        // tried both ways.
        for (const std::size_t after : {1u, 512u, 700u, 9000u}) {
            ZTK::FlowStore next;
            const std::string bytes(after, 'c');
            put(next, bytes);
            EXPECT_EQ(next.size(), after);
            // The capacity of 20000 exceeds the longest input, 9000, so stale bytes behind the new
            // ones would show up as extra text.
            EXPECT_EQ(peek(next, 20000, 0), bytes) << before << " then " << after;
            EXPECT_EQ(take(next, 20000), bytes) << before << " then " << after;
        }
    }
}

TEST(FlowStore, ContentCountsFromTheOldestHeldChunk) {
    ZTK::FlowStore store;
    put(store, "abc");
    put(store, "de");
    // Capacity 2 at offset 2 reads "cd" across the border after "abc"; offset 5 is exactly the end
    // and 99 lies past it, and both give nothing.
    const struct {
        std::size_t capacity;
        std::uint64_t offset;
        const char* expected;
    } cases[] = {{10, 0, "abcde"}, {10, 3, "de"}, {10, 5, ""}, {2, 2, "cd"},
                 {10, 4, "e"},     {0, 0, ""},    {10, 99, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(peek(store, c.capacity, c.offset), c.expected) << c.offset;
    }
    EXPECT_EQ(store.content(nullptr, 10, 0), 0u);

    // Bytes of the oldest chunk already output still count for content's offset.
    EXPECT_EQ(take(store, 1), "a");
    EXPECT_EQ(store.size(), 4u);
    EXPECT_EQ(peek(store, 10, 0), "abcde");
    // With "a" already gone, two more bytes use up the chunk "abc", so offset 0 moves on to "d".
    EXPECT_EQ(take(store, 2), "bc");
    EXPECT_EQ(peek(store, 10, 0), "de");
}

// A stream that is never drained: every round puts three chunks and takes a little less than
// they hold, so that chunks used up and chunks held alternate for a long time. What comes out,
// and what content sees, is the stream in order.
TEST(FlowStore, LongStreamStaysInOrder) {
    ZTK::FlowStore store;
    std::string sent;
    std::string received;
    for (int round = 0; round < 200; ++round) {
        for (int piece = 0; piece < 3; ++piece) {
            // Lengths run from 1 to 7 and neighbouring chunks have different letters, so a lost or
            // swapped chunk changes the text.
            const std::string chunk(static_cast<std::size_t>(1 + (round + piece) % 7),
                                    static_cast<char>('a' + (round * 3 + piece) % 26));
            put(store, chunk);
            sent += chunk;
        }
        // Asks for 11 bytes, one less than three chunks of mean length 4. Seven rounds put 84
        // bytes and ask for 77, so after the first two rounds, which drain the store, the backlog
        // grows by 7 every seven rounds.
        received += take(store, 3 * 4 - 1);
        const std::string pending = sent.substr(received.size());
        ASSERT_EQ(store.size(), pending.size()) << round;
        // content counts from the first byte of the oldest chunk still held.
        const std::string held = peek(store, sent.size(), 0);
        // The oldest chunk may be partly output, so held can start before pending; it must still
        // be an unbroken tail of what was sent.
        ASSERT_TRUE(held.ends_with(pending)) << round;
        ASSERT_EQ(sent.substr(sent.size() - held.size()), held) << round;
    }
    received += take(store, sent.size());
    EXPECT_EQ(received, sent);
    EXPECT_FALSE(store.hasOutput());
}

TEST(FlowStore, InputCases) {
    ZTK::FlowStore store;
    EXPECT_TRUE(store.needsInput());
    EXPECT_EQ(store.input(nullptr, 3), 0u);
    EXPECT_FALSE(store.hasOutput());

    // An empty input is a chunk of its own: output pending, nothing available, until reached.
    EXPECT_EQ(put(store, ""), 0u);
    EXPECT_TRUE(store.hasOutput());
    EXPECT_EQ(store.bytesAvailable(), 0u);
    EXPECT_EQ(take(store, 4), "");
    EXPECT_FALSE(store.hasOutput());

    store.eos();
    EXPECT_FALSE(store.needsInput());
    // After eos, needsInput tells the feeder to stop, but input itself still takes and keeps the
    // bytes.
    EXPECT_EQ(put(store, "late"), 4u);
    EXPECT_FALSE(store.needsInput());
    EXPECT_EQ(take(store, 10), "late");
}

TEST(StoresTwist, MissingFlows) {
    ZTK::FlowStore store;
    // The first flow receives input and the second supplies output. Without the first, input
    // reports all 7 bytes as taken and drops them, so a caller does not stall on a short count.
    ZTK::StoresTwist noIn(nullptr, &store);
    EXPECT_FALSE(noIn.needsInput());
    EXPECT_EQ(put(noIn, "dropped"), 7u);
    noIn.eos();
    EXPECT_FALSE(noIn.hasOutput());
    // The eos given to the adapter did not reach the store, which is only its output side.
    EXPECT_TRUE(store.needsInput());

    ZTK::StoresTwist noOut(&store, nullptr);
    EXPECT_TRUE(noOut.needsInput());
    EXPECT_EQ(put(noOut, "kept"), 4u);
    EXPECT_FALSE(noOut.hasOutput());
    EXPECT_EQ(noOut.bytesAvailable(), 0u);
    EXPECT_EQ(take(noOut, 10), "");
    EXPECT_EQ(noOut.size(), 0u);
    EXPECT_EQ(peek(noOut, 10, 0), "");

    // setStores leaves a flow in place where it is given null.
    noOut.setStores(nullptr, &store);
    EXPECT_TRUE(noOut.hasOutput());
    EXPECT_EQ(take(noOut, 10), "kept");
}

TEST(SimpleFilter, PassesBytesThroughInOrderBothWays) {
    const struct {
        std::function<ZTK::Flow*(ZTK::SimpleFilter&)> from;
        std::function<ZTK::Flow*(ZTK::SimpleFilter&)> to;
    } directions[] = {
        {[](ZTK::SimpleFilter& f) { return f.left(); },
         [](ZTK::SimpleFilter& f) { return f.right(); }},
        {[](ZTK::SimpleFilter& f) { return f.right(); },
         [](ZTK::SimpleFilter& f) { return f.left(); }},
    };
    for (const auto& d : directions) {
        ZTK::SimpleFilter filter;
        put(*d.from(filter), "GET / ");
        put(*d.from(filter), "HTTP/1.1");
        EXPECT_FALSE(d.from(filter)->hasOutput());
        EXPECT_TRUE(d.to(filter)->hasOutput());
        EXPECT_EQ(ZTK::StringUtil::content(*d.to(filter)), "GET / HTTP/1.1");
        EXPECT_EQ(ZTK::StringUtil::output(*d.to(filter)), "GET / HTTP/1.1");
        EXPECT_FALSE(d.to(filter)->hasOutput());
        // Ending the input of one side leaves the opposite direction open, so each side needs its
        // own eos.
        d.from(filter)->eos();
        EXPECT_FALSE(d.from(filter)->needsInput());
        EXPECT_TRUE(d.to(filter)->needsInput());
    }
}

TEST(FilterCache, HoldsBothSidesWithNothingAvailable) {
    ZTK::FilterCache cache;
    put(*cache.left(), "GET / HTTP/1.1\r\n");
    // A pump that moves only what bytesAvailable reports takes nothing from the cache, while
    // hasOutput, content and size still show the bytes held for the other side.
    EXPECT_EQ(cache.left()->bytesAvailable(), 0u);
    EXPECT_EQ(cache.right()->bytesAvailable(), 0u);
    EXPECT_TRUE(cache.right()->hasOutput());
    EXPECT_FALSE(cache.left()->hasOutput());
    EXPECT_EQ(peek(*cache.right(), 64, 0), "GET / HTTP/1.1\r\n");
    EXPECT_EQ(cache.right()->size(), 16u);

    put(*cache.right(), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(cache.left()->bytesAvailable(), 0u);
    EXPECT_TRUE(cache.left()->hasOutput());
    // Emptying the cache into a chain goes through the hands' output.
    EXPECT_EQ(take(*cache.right(), 64), "GET / HTTP/1.1\r\n");
    EXPECT_FALSE(cache.right()->hasOutput());
}

TEST(Transactions, PassThroughOnesHaveNoURIRequestOrResponse) {
    ZTK::SimpleFilter simple;
    ZTK::FilterCache cache;
    ZTK::SimpleTransaction transaction;
    for (ZTK::Transaction* passThrough :
         std::vector<ZTK::Transaction*>{&simple, &cache, &transaction}) {
        EXPECT_EQ(passThrough->httpParts(), nullptr);
        // On a const object the call picks the const overload, which has to agree with the other
        // one.
        EXPECT_EQ(std::as_const(*passThrough).httpParts(), nullptr);
        // A layer that needs an exchange refuses such a transaction instead of reading one.
        try {
            ZTK::exchangeOf(*passThrough);
            ADD_FAILURE() << "no exception";
        } catch (const ZTK::WebEngineException& e) {
            EXPECT_STREQ(e.what(), "No HTTP exchange");
        }
    }
}

// Counts destructions, so that a test sees which inner transaction a wrapper dropped.
class CountedTransaction : public ZTK::SimpleFilter {
  public:
    // Keeps a reference to the caller's counter, so the counter must outlive the transaction; the
    // test declares it outside the wrapper's scope.
    explicit CountedTransaction(int& destroyed) : destroyed_(destroyed) {}
    ~CountedTransaction() override { ++destroyed_; }

  private:
    int& destroyed_;
};

// Forwards each call to the inner transaction without a null check, so chainTransaction must come
// before left, right or httpParts.
class Wrapper : public ZTK::BusinessLogicTransaction {
  public:
    void chainTransaction(std::unique_ptr<ZTK::Transaction> inner) override {
        replaceInner(inner_, std::move(inner));
    }
    ZTK::Flow* left() override { return inner_->left(); }
    ZTK::Flow* right() override { return inner_->right(); }
    ZTK::HTTPParts* httpParts() override { return inner_->httpParts(); }

    ZTK::Transaction* inner() const { return inner_.get(); }

  private:
    std::unique_ptr<ZTK::Transaction> inner_;
};

TEST(BusinessLogicTransaction, ChainingOwnsTheInnerOneAndDropsThePrevious) {
    int destroyed = 0;
    {
        Wrapper wrapper;
        auto first = std::make_unique<CountedTransaction>(destroyed);
        ZTK::Transaction* firstPointer = first.get();
        wrapper.chainTransaction(std::move(first));
        // Handing the same one again keeps it alive and owned once.
        wrapper.chainTransaction(std::unique_ptr<ZTK::Transaction>(firstPointer));
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(wrapper.inner(), firstPointer);

        wrapper.chainTransaction(std::make_unique<CountedTransaction>(destroyed));
        EXPECT_EQ(destroyed, 1);
        put(*wrapper.left(), "x");
        EXPECT_EQ(take(*wrapper.right(), 4), "x");
    }
    EXPECT_EQ(destroyed, 2);
}

} // namespace
