/*
 * Checks how a header block is cut into lines, where it ends, how fields are looked up and
 * changed, and when it may be output. Input is taken up to the end of the block and the rest is
 * left to the caller; eos closes a block that has no end of its own. Changes are possible until
 * the first byte is output, and output gives nothing until the block is complete. The closing
 * rules are tried with the bytes cut at many places, since a line end may be split between two
 * inputs.
 */
#include "web/engine/exception.h"
#include "web/engine/http/http_header.h"
#include "web/engine/string_util.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

struct Fed {
    std::size_t consumed = 0;
    Lines lines;
    bool complete = false;

    // Compares the count, the lines and the state together, so a single check covers a whole row
    // of the table.
    bool operator==(const Fed&) const = default;
};

// Offers the pieces in order as a connection would, stopping where the header leaves bytes to
// its caller; then eos when asked.
Fed feed(const std::vector<std::string>& pieces, bool endOfStream) {
    ZTK::HTTPHeader header;
    Fed fed;
    for (const std::string& piece : pieces) {
        const std::size_t used = header.input(piece.data(), piece.size());
        fed.consumed += used;
        // Later pieces must not be offered after a short count: the bytes left over come before
        // them in the stream.
        if (used < piece.size()) {
            break;
        }
    }
    if (endOfStream) {
        header.eos();
    }
    fed.lines = header.lines();
    fed.complete = header.isMetadataComplete();
    // An open header wants more input and a complete one wants none, whatever way it was closed.
    EXPECT_EQ(header.needsInput(), !fed.complete);
    return fed;
}

std::string show(const Fed& fed) {
    std::string text = std::to_string(fed.consumed) + (fed.complete ? " complete" : " open");
    for (const std::string& line : fed.lines) {
        text += " [" + ZTK::StringUtil::dump(line) + "]";
    }
    return text;
}

struct ClosingCase {
    const char* name;
    std::string bytes;
    bool endOfStream;
    Fed expected;
};

TEST(HTTPHeader, ClosingTableFedWholeByteByByteAndSplitAnywhere) {
    // The blank line is no entry of its own but stays on the last line, as in "Host: a\r\n\r\n".
    // After CR LF CR the block is still open, because the next byte decides: an LF belongs to the
    // block and makes 8 bytes, while another CR is left to the caller and the count stays 7. Until
    // then the line is not listed, as "one byte short" shows.
    const ClosingCase cases[] = {
        {"CR LF CR LF, body left over",
         "Host: a\r\n\r\nBODY",
         false,
         {11, {"Host: a\r\n\r\n"}, true}},
        {"request head",
         "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
         false,
         {27, {"GET / HTTP/1.1\r\n", "Host: a\r\n\r\n"}, true}},
        {"LF LF", "X: 1\n\nB", false, {6, {"X: 1\n\n"}, true}},
        {"CR CR", "X: 1\r\rB", false, {6, {"X: 1\r\r"}, true}},
        {"CR LF LF", "X: 1\r\n\nB", false, {7, {"X: 1\r\n\n"}, true}},
        {"LF CR CR", "X: 1\n\r\rB", false, {7, {"X: 1\n\r\r"}, true}},
        {"lone CR LF", "\r\n", false, {2, {"\r\n"}, true}},
        {"lone LF CR", "\n\rX", false, {2, {"\n\r"}, true}},
        {"lone LF LF", "\n\n", false, {2, {"\n\n"}, true}},
        // A line followed by LF CR LF ends the block; the byte after it is the caller's.
        {"LF CR LF", "X: 1\n\r\nhidden: body", false, {7, {"X: 1\n\r\n"}, true}},
        {"LF CR LF LF", "X: 1\n\r\n\n", false, {7, {"X: 1\n\r\n"}, true}},
        {"LF CR LF CR", "X: 1\n\r\n\rB", false, {7, {"X: 1\n\r\n"}, true}},
        // CR LF CR CR: stored up to its third break, the last CR left over.
        {"CR LF CR CR", "X: 1\r\n\r\rB", false, {7, {"X: 1\r\n\r"}, true}},
        {"one byte short", "X: 1\r\n\r", false, {7, {}, false}},
        {"a lone CR is not yet empty", "\r", false, {1, {}, false}},
        {"eos on an unterminated line", "X: 1", true, {4, {"X: 1"}, true}},
        {"eos after a line", "X: 1\r\nY", true, {7, {"X: 1\r\n", "Y"}, true}},
        {"eos on nothing", "", true, {0, {}, true}},
    };
    for (const ClosingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Fed whole = feed({c.bytes}, c.endOfStream);
        EXPECT_EQ(whole, c.expected) << show(whole) << " instead of " << show(c.expected);

        std::vector<std::string> bytes;
        for (const char b : c.bytes) {
            bytes.emplace_back(1, b);
        }
        const Fed byteByByte = feed(bytes, c.endOfStream);
        EXPECT_EQ(byteByByte, c.expected) << "byte by byte: " << show(byteByByte);

        // When the cut falls right after the block, as at 6 in "X: 1\n\nB", the first piece is
        // taken whole and the closed header must take 0 bytes of the second.
        for (std::size_t at = 1; at < c.bytes.size(); ++at) {
            const Fed split = feed({c.bytes.substr(0, at), c.bytes.substr(at)}, c.endOfStream);
            EXPECT_EQ(split, c.expected) << "split at " << at << ": " << show(split);
        }
    }
}

TEST(HTTPHeader, EveryByteBeforeTheLastIsTakenOneByOne) {
    const std::string bytes = "Host: a\r\n\r\nBODY";
    ZTK::HTTPHeader header;
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(header.input(bytes.data() + i, 1), 1u) << i;
        EXPECT_FALSE(header.isMetadataComplete()) << i;
    }
    // Byte 10 is the last LF of the 11-byte head; the "B" after it is refused with a count of 0.
    EXPECT_EQ(header.input(bytes.data() + 10, 1), 1u);
    EXPECT_TRUE(header.isMetadataComplete());
    EXPECT_EQ(header.input(bytes.data() + 11, 1), 0u);
}

// Needs bytes that end exactly with the header block, because anything left over fails the first
// check.
ZTK::HTTPHeader& parsed(ZTK::HTTPHeader& header, const std::string& bytes) {
    EXPECT_EQ(header.input(bytes.data(), bytes.size()), bytes.size());
    EXPECT_TRUE(header.isMetadataComplete());
    return header;
}

TEST(HTTPHeader, FieldLookup) {
    ZTK::HTTPHeader header;
    // Accept becomes "a b,c": the continuation line is appended with its leading blank, and the
    // second field of that name is joined with a comma. The blank before the colon of X-Test is
    // not part of the name, and a line with no name or no colon is no field.
    parsed(header, "GET / HTTP/1.1\r\n"
                   "Content-Length: 5\r\n"
                   "X-Test : v\r\n"
                   ": nameless\r\n"
                   "NoColon\r\n"
                   "Accept: a\r\n"
                   " b\r\n"
                   "Accept: c\r\n"
                   "Empty:\r\n"
                   "Via: x,\r\n"
                   "\tx-more  \r\n"
                   "\r\n");
    const struct {
        const char* name;
        bool present;
        const char* value;
    } cases[] = {
        {"content-length", true, "5"},
        {"CONTENT-LENGTH", true, "5"},
        {"x-test", true, "v"},
        {"", false, ""},
        {"NoColon", false, ""},
        {"accept", true, "a b,c"},
        {"empty", true, ""},
        // A continuation line keeps its leading white space and gets no separator.
        {"via", true, "x,\tx-more"},
        {"host", false, ""},
    };
    for (const auto& c : cases) {
        // An absent field and an empty one both give "" as value, so only hasField tells them
        // apart.
        EXPECT_EQ(header.hasField(c.name), c.present) << c.name;
        EXPECT_EQ(header.getFieldValue(c.name), c.value) << c.name;
    }
    ZTK::HTTPHeader empty;
    parsed(empty, "\r\n");
    EXPECT_EQ(empty.getFieldValue("host"), "");
    EXPECT_FALSE(empty.hasField("host"));
}

// A change rewrites the line ends: each remaining line ends in CR LF and the last also carries the
// blank line, even if the input used bare LF or the field to delete was absent. Setting removes
// the old field and adds "name:x" at the end, with the name spelled as the caller gave it.
// Deleting the only line leaves nothing, not even a blank line.
TEST(HTTPHeader, ChangesBeforeOutput) {
    const struct {
        const char* name;
        std::string bytes;
        bool set; // else delete
        const char* field;
        Lines expected;
    } cases[] = {
        {"set replaces the field at the end",
         "A: 1\r\nB: 2\r\n\r\n",
         true,
         "a",
         {"B: 2\r\n", "a:x\r\n\r\n"}},
        {"set an absent field", "A: 1\n\n", true, "C", {"A: 1\r\n", "C:x\r\n\r\n"}},
        {"delete takes its continuation lines",
         "A: 1\r\nB: 2\r\n more\r\nC: 3 \r\n\r\n",
         false,
         "b",
         {"A: 1\r\n", "C: 3\r\n\r\n"}},
        {"delete the last line re-terminates the one before",
         "A: 1\r\nB: 2\r\n\r\n",
         false,
         "B",
         {"A: 1\r\n\r\n"}},
        {"delete an absent field re-terminates", "X: 1\n\n", false, "nope", {"X: 1\r\n\r\n"}},
        {"delete every line", "X: 1\r\n\r\n", false, "x", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZTK::HTTPHeader header;
        parsed(header, c.bytes);
        if (c.set) {
            header.setFieldValue(c.field, "x");
        } else {
            header.deleteField(c.field);
        }
        EXPECT_EQ(header.lines(), c.expected);
        std::string all;
        for (const std::string& line : c.expected) {
            all += line;
        }
        EXPECT_EQ(ZTK::StringUtil::output(header), all);
    }
}

TEST(HTTPHeader, ChangesAfterTheFirstOutputByteRaise) {
    ZTK::HTTPHeader header;
    parsed(header, "A: 1\r\nB: 2\r\n\r\n");
    char byte = 0;
    // One byte is enough to lock the header, since the peer may already have part of the old text.
    ASSERT_EQ(header.output(&byte, 1), 1u);
    const Lines before = header.lines();
    for (const bool set : {true, false}) {
        try {
            set ? header.setFieldValue("A", "2") : header.deleteField("A");
            ADD_FAILURE() << "no exception";
        } catch (const ZTK::WebEngineException& e) {
            EXPECT_STREQ(e.what(),
                         "Modifications not allowed on headers which have already been output");
        }
        // A refused change must leave the lines as they were, so the output below can go on from
        // the second byte.
        EXPECT_EQ(header.lines(), before);
    }
    EXPECT_EQ(ZTK::StringUtil::output(header), std::string("A: 1\r\nB: 2\r\n\r\n").substr(1));
}

TEST(HTTPHeader, HeadersTextHasNoCarriageReturns) {
    ZTK::HTTPHeader header;
    parsed(header, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // The line ends that close the block are dropped too, so the text does not end in a line
    // break.
    EXPECT_EQ(header.headers(), "GET / HTTP/1.1\nHost: a");
}

TEST(HTTPHeader, OutputOnlyOnceCompleteThenExactlyTheConsumedBytesOnce) {
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n";
    ZTK::HTTPHeader header;
    std::string given;
    char buffer[5];
    std::size_t offered = 0;
    // Line by line, draining after each as a pump would.
    while (offered < head.size()) {
        // Each piece runs up to and including the next LF, which makes four inputs, the last being
        // just the blank line.
        const std::size_t end = head.find('\n', offered) + 1;
        EXPECT_EQ(header.input(head.data() + offered, end - offered), end - offered);
        offered = end;
        if (offered < head.size()) {
            // There is something to come but nothing to take yet: hasOutput is true while both the
            // reported count and output are 0, as changes must stay possible until the block is
            // complete.
            EXPECT_TRUE(header.hasOutput());
            EXPECT_EQ(header.bytesAvailable(), 0u);
            EXPECT_EQ(header.output(buffer, sizeof buffer), 0u);
        }
        // Adds nothing in the first three rounds and the whole head in the fourth.
        given += ZTK::StringUtil::output(header);
    }
    EXPECT_TRUE(header.isMetadataComplete());
    EXPECT_EQ(given, head);
    EXPECT_FALSE(header.hasOutput());
    EXPECT_EQ(header.bytesAvailable(), 0u);
    EXPECT_EQ(header.output(buffer, sizeof buffer), 0u);
    EXPECT_EQ(header.size(), 0u);
}

} // namespace
