/*
 * Checks where HTTP bodies end and what they contain once their framing is removed. Whole messages
 * go through Request and Response in the pieces that feeding::everySplit yields, so the result may
 * not depend on how the bytes arrive. Later tests drive ChunkEncoding and LengthEncoding directly
 * over a FlowStore. Content is compared before output is called, because output drains the bytes
 * that content reads.
 */
#include "web/engine/exception.h"
#include "web/engine/flow.h"
#include "web/engine/http/body_framing.h"
#include "web/engine/http/http_request.h"
#include "web/engine/http/http_response.h"
#include "web/engine/string_util.h"
#include "web/engine/tests/feeding.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Marks a case that has no offset in a second chunk to check.
constexpr std::size_t kNoOffset = std::string::npos;

struct BodyCase {
    const char* name;
    std::string fields; // header lines, each with its CR LF
    std::string body;   // as sent, framing included
    std::string unframed;
    // Counted in unframed, not in the bytes sent. In "hello world" the second chunk starts at 5,
    // so 7 lies inside it and the content from there is "orld".
    std::size_t offsetInSecondChunk;
};

const std::string kChunked = "Transfer-Encoding: chunked\r\n";

// Offsets inside a later chunk show that the size lines before it are skipped correctly. In the
// case of equal sizes the chunks hold 5 bytes each, but their size lines take 3 or 5 bytes, so a
// position worked out from one fixed line length would be wrong.
const BodyCase kBodies[] = {
    {"length", "Content-Length: 5\r\n", "hello", "hello", kNoOffset},
    {"length 0", "Content-Length: 0\r\n", "", "", kNoOffset},
    {"chunked", kChunked, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", 7},
    {"chunked with extensions and blanks", kChunked,
     "5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0;last\r\n\r\n", "hello world", 6},
    {"chunked with trailers", kChunked, "5\r\nhello\r\n6\r\n world\r\n0\r\nX: y\r\nZ: w\r\n\r\n",
     "hello world", 8},
    {"chunked with lone LF", kChunked, "5\nhello\n6\n world\n0\n\n", "hello world", 9},
    {"chunked with leading blank lines", kChunked,
     "\r\n\r\n  5\r\nhello\r\n\r\n\n6\r\n world\r\n0\r\n\r\n", "hello world", 5},
    {"chunked with hex in both cases", kChunked, "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n",
     "0123456789abcdefghij", 15},
    {"chunked, equal sizes under different size lines", kChunked,
     "5\r\nhello\r\n5;x\r\nworld\r\n005\r\nagain\r\n5\r\nfinal\r\n0\r\n\r\n",
     "helloworldagainfinal", 12},
    {"chunked with leading zeros", kChunked, "0005\r\nhello\r\n00\r\n\r\n", "hello", kNoOffset},
    {"chunked, mixed case coding", "Transfer-Encoding: ChUnKeD\r\n", "1\r\nx\r\n0\r\n\r\n", "x",
     kNoOffset},
};

// The start of a following message, sent right behind the body; none of it may be consumed.
const std::string kNext = "HTTP/1.1 200 OK\r\n";

void expectFramed(ZTK::Message& message, const std::string& sent, const BodyCase& c,
                  const feeding::Fed& fed) {
    // Returns from this helper alone; the loops of the caller go on with the next split.
    ASSERT_FALSE(fed.raised) << fed.error;
    EXPECT_EQ(fed.consumed, sent.size());
    EXPECT_FALSE(message.needsInput());
    EXPECT_EQ(message.size(), c.unframed.size());
    // Has to come before the output call at the end, which takes the bytes out of the message.
    EXPECT_EQ(feeding::contentFrom(message, 0), c.unframed);
    if (c.offsetInSecondChunk != kNoOffset) {
        EXPECT_EQ(feeding::contentFrom(message, c.offsetInSecondChunk),
                  c.unframed.substr(c.offsetInSecondChunk));
    }
    // Output gives the bytes as they were sent, head, size lines and trailers included, whereas
    // content gives the unframed body.
    EXPECT_EQ(ZTK::StringUtil::output(message), sent);
}

TEST(BodyFraming, EveryBodyEndsAtTheSameByteHoweverItIsSplit) {
    for (const BodyCase& c : kBodies) {
        for (const bool request : {false, true}) {
            const std::string head =
                request ? "POST /upload HTTP/1.1\r\nHost: a\r\n" + c.fields + "\r\n"
                        : "HTTP/1.1 200 OK\r\n" + c.fields + "\r\n";
            const std::string sent = head + c.body;
            // The splits cover kNext as well, so some pieces hold the end of the body together
            // with the start of the next message.
            for (const auto& pieces : feeding::everySplit(sent.size() + kNext.size())) {
                SCOPED_TRACE(std::string(c.name) + (request ? ", request, " : ", response, ") +
                             feeding::describe(pieces));
                if (request) {
                    ZTK::Request message;
                    const feeding::Fed fed = feeding::feed(message, sent + kNext, pieces);
                    expectFramed(message, sent, c, fed);
                } else {
                    ZTK::Response message;
                    const feeding::Fed fed = feeding::feed(message, sent + kNext, pieces);
                    expectFramed(message, sent, c, fed);
                }
            }
        }
    }
}

TEST(BodyFraming, ABodyUntilEosTakesEverythingUntilTheEnd) {
    // No field gives a length or a coding, so the chunk-like text and even the next status line
    // are plain body.
    const std::string sent = "HTTP/1.1 200 OK\r\nServer: s\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + kNext;
    for (const auto& pieces : feeding::everySplit(sent.size())) {
        SCOPED_TRACE(feeding::describe(pieces));
        ZTK::Response response;
        const feeding::Fed fed = feeding::feed(response, sent, pieces);
        EXPECT_EQ(fed.consumed, sent.size());
        EXPECT_TRUE(response.needsInput());
        // Only the end of the stream can finish this body; until then the response goes on asking
        // for input.
        response.eos();
        EXPECT_FALSE(response.needsInput());
        const std::string body = sent.substr(sent.find("\r\n\r\n") + 4);
        EXPECT_EQ(response.size(), body.size());
        EXPECT_EQ(feeding::contentFrom(response, 0), body);
        EXPECT_EQ(ZTK::StringUtil::output(response), sent);
    }
}

TEST(BodyFraming, NoBodyLeavesEveryByteAfterTheHeadToTheCaller) {
    // Status 204 has no body whatever Content-Length says, so the five bytes of "hello" stay with
    // the caller.
    const std::string head = "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n";
    for (const auto& pieces : feeding::everySplit(head.size() + 5)) {
        SCOPED_TRACE(feeding::describe(pieces));
        ZTK::Response response;
        const feeding::Fed fed = feeding::feed(response, head + "hello", pieces);
        EXPECT_EQ(fed.consumed, head.size());
        EXPECT_FALSE(response.needsInput());
        EXPECT_EQ(response.size(), 0u);
        EXPECT_EQ(ZTK::StringUtil::output(response), head);
    }
}

std::unique_ptr<ZTK::ChunkEncoding> chunked() {
    return std::make_unique<ZTK::ChunkEncoding>(std::make_unique<ZTK::FlowStore>());
}

// Hands over the bytes in a single input call and returns how many were taken.
std::size_t feedAll(ZTK::Flow& flow, const std::string& bytes) {
    return flow.input(bytes.data(), bytes.size());
}

TEST(ChunkEncoding, AChunkCountsOnceAByteFollowsItsSizeLine) {
    const auto body = chunked();
    EXPECT_EQ(feedAll(*body, "5\r\n"), 3u);
    // The size line alone does not count yet.
    EXPECT_EQ(body->size(), 0u);
    EXPECT_EQ(feedAll(*body, "he"), 2u);
    // With the first data byte the whole chunk counts: size is 5 although two bytes are held, so
    // content can give fewer bytes than size promises.
    EXPECT_EQ(body->size(), 5u);
    EXPECT_EQ(feeding::contentFrom(*body, 0), "he");
    EXPECT_EQ(feedAll(*body, "llo\r\n"), 5u);
    EXPECT_EQ(feeding::contentFrom(*body, 0), "hello");
    EXPECT_TRUE(body->needsInput());
    // Takes the last size line and the blank line, 5 bytes, and leaves "rest" alone.
    EXPECT_EQ(feedAll(*body, "0\r\n\r\nrest"), 5u);
    EXPECT_FALSE(body->needsInput());
    EXPECT_EQ(body->size(), 5u);
}

TEST(ChunkEncoding, ContentAfterOutputGivesOnlyBytesStillHeld) {
    const auto body = chunked();
    feedAll(*body, "3\r\nabc\r\n");
    feedAll(*body, "3\r\ndef\r\n0\r\n\r\n");
    char first[8];
    // The first input is exactly 8 bytes, so this removes the first chunk with its framing and
    // nothing of the second.
    ASSERT_EQ(body->output(first, sizeof first), 8u); // the whole first input
    EXPECT_EQ(body->size(), 6u);
    // Offsets go on counting from the start of the body: 0 lies in the bytes already given out,
    // while "def" still begins at 3.
    EXPECT_EQ(feeding::contentFrom(*body, 0), "");
    EXPECT_EQ(feeding::contentFrom(*body, 3), "def");
    EXPECT_EQ(feeding::contentFrom(*body, 4), "ef");
}

TEST(ChunkEncoding, FramingErrorsRaiseAndTakeNothingOfTheirInput) {
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {
        {";ext\r\n", "No hex in chunk header"},
        {"5x\r\n", "Unexpected character when expecting ; or CRLF"},
        {"5;a\rX", "Unexpected character when we expected LF after extension"},
        {"5\r\nhelloX", "Unexpected char when expecting LF"},
        {"5\r\nhello\rX", "Unexpected char when expecting LF"},
        {"0\r\n\rX", "Unexpected char when expecting trailer terminator CR"},
        {"10000000000000000\r\n", "Chunk size has more than 16 hex digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto body = chunked();
        // A good chunk first, so that there is something the failing input could damage.
        ASSERT_EQ(feedAll(*body, "2\r\nok\r\n"), 7u);
        try {
            feedAll(*body, c.bytes);
            ADD_FAILURE() << "no exception";
        } catch (const ZTK::WebEngineException& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        // Input that fails part way leaves no trace. In "5\r\nhelloX" a size line and five data
        // bytes come before the error, yet size, content and output still show the first chunk
        // alone.
        EXPECT_EQ(body->size(), 2u);
        EXPECT_EQ(feeding::contentFrom(*body, 0), "ok");
        EXPECT_EQ(ZTK::StringUtil::output(*body), "2\r\nok\r\n");
    }
}

TEST(ChunkEncoding, SixteenSignificantHexDigitsAreTheLargestSize) {
    const auto body = chunked();
    // The four leading zeros do not count towards the 16 digits, and the x behind the line makes
    // the chunk count in size().
    const std::string line = "0000ffffffffffffffff\r\nx";
    EXPECT_EQ(feedAll(*body, line), line.size());
    EXPECT_EQ(body->size(), ~std::size_t{0});
}

// A store that counts the bytes read back from it.
class CountingStore : public ZTK::FlowStore {
  public:
    // The counter belongs to the caller, because the store itself is moved into the ChunkEncoding;
    // it must outlive the store.
    explicit CountingStore(std::size_t& read) : read_(read) {}
    std::size_t content(char* buffer, std::size_t capacity, std::uint64_t offset) const override {
        const std::size_t copied = ZTK::FlowStore::content(buffer, capacity, offset);
        // Counts the bytes copied, not the capacity asked for.
        read_ += copied;
        return copied;
    }

  private:
    std::size_t& read_;
};

// The content logic asks for the size after every input; answering must not reread the body.
TEST(ChunkEncoding, SizeReadsNoStoredBytesAndContentReadsThemOnce) {
    std::string raw;
    std::string unframed;
    // Each chunk is 6 bytes on the wire for one byte of content, so framing outweighs data and
    // walking it for each size() call would be costly.
    for (int i = 0; i < 20000; ++i) {
        raw += "1\r\n";
        raw += static_cast<char>('a' + i % 26);
        unframed += static_cast<char>('a' + i % 26);
        raw += "\r\n";
    }
    raw += "0\r\n\r\n";
    std::size_t read = 0;
    ZTK::ChunkEncoding body(std::make_unique<CountingStore>(read));
    std::uint64_t partWalkWouldRead = 0;
    std::size_t stored = 0;
    // 512 is not a multiple of 6, so the pieces end at different places within a chunk.
    for (std::size_t at = 0; at < raw.size(); at += 512) {
        const std::size_t piece = std::min<std::size_t>(512, raw.size() - at);
        stored += body.input(raw.data() + at, piece);
        EXPECT_LE(body.size(), unframed.size());
        // Adds up what has been stored so far at each step, the cost of rereading it per call; it
        // appears in the failure message for comparison.
        partWalkWouldRead += stored;
    }
    EXPECT_EQ(read, 0u) << "a walk of the stored bytes per call would read " << partWalkWouldRead;
    EXPECT_EQ(body.size(), unframed.size());
    EXPECT_EQ(feeding::contentFrom(body, 0), unframed);
    // One pass over the content may read no more than the raw length.
    EXPECT_LE(read, raw.size());
    RecordProperty("size_bytes_read", static_cast<int>(read));
}

TEST(LengthEncoding, TakesExactlyItsLengthAndNothingWithoutAnInnerFlow) {
    ZTK::LengthEncoding body(std::make_unique<ZTK::FlowStore>(), 4);
    EXPECT_EQ(feedAll(body, "ab"), 2u);
    // Two of the four bytes are still due, so "cd" is taken and "ef" refused.
    EXPECT_EQ(feedAll(body, "cdef"), 2u);
    EXPECT_FALSE(body.needsInput());
    EXPECT_EQ(body.size(), 4u);
    EXPECT_EQ(ZTK::StringUtil::output(body), "abcd");

    // Without an inner flow there is nowhere to store a body, so it is complete at once and empty,
    // despite the length of 4.
    ZTK::LengthEncoding none(nullptr, 4);
    EXPECT_FALSE(none.needsInput());
    EXPECT_EQ(feedAll(none, "ab"), 0u);
    EXPECT_EQ(none.size(), 0u);
}

} // namespace
