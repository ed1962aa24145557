// Generated well-formed pipelined streams of requests and of responses, read by the engine and by
// a widely deployed independent HTTP/1.1 parser in random splits: every message must end at the
// same byte in both, with the same unframed body.
#include "web/engine/http/http_request.h"
#include "web/engine/http/http_response.h"
#include "web/engine/string_util.h"
#include "web/engine/tests/feeding.h"

#include <gtest/gtest.h>
#include <http_parser.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks that the engine and http_parser agree on where HTTP/1.x messages end. Generator builds a
// pipelined stream from a seed; oracle() and engine() each read those bytes, cut into their own
// random pieces, and return a list of Message with end offsets and bodies, which the test compares
// entry by entry. The request methods travel beside the bytes in Stream, because a response alone
// does not show that it answers a HEAD. Both readers look the method up by the number of messages
// finished so far, so methods must stay in step with the responses.
struct Stream {
    bool requests = true;
    std::string bytes;
    std::vector<std::string> methods; // per response: the method of the request it answers
    // Only counted for the printed summary; neither reader is told, so each has to find out from
    // the bytes.
    bool lastRunsUntilEos = false;
};

// Every choice draws from the one random_, so adding, removing or reordering a draw changes all
// that follows it for the same seed. A seed repeats its stream only with the same standard
// library, since the distribution's algorithm is left to the implementation.
class Generator {
  public:
    explicit Generator(std::uint32_t seed) : random_(seed) {}

    Stream stream() {
        Stream s;
        s.requests = pick(2) == 0;
        const int count = 1 + pick(5);
        for (int i = 0; i < count; ++i) {
            if (s.requests) {
                request(s);
            } else {
                response(s, i + 1 == count);
            }
        }
        return s;
    }

    // Piece sizes for a stream of this length.
    std::vector<std::size_t> pieces(std::size_t length) {
        static const std::size_t largest[] = {1, 3, 16, 200, 4096};
        const std::size_t most = largest[pick(5)];
        std::vector<std::size_t> sizes;
        // The sizes add up to at least the length, and the last may overshoot, so readers clip it
        // to the bytes left. Readers index the list modulo its size, which needs at least one
        // entry; a stream holds at least one message, so its length is never zero.
        for (std::size_t total = 0; total < length;) {
            sizes.push_back(1 + pick(static_cast<int>(most)));
            total += sizes.back();
        }
        return sizes;
    }

  private:
    // Gives 0 to below - 1, so below must be at least 1: an empty range is undefined for the
    // distribution.
    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }

    std::string token(int most) {
        static const char kChars[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
        std::string text;
        const int length = 1 + pick(most);
        for (int i = 0; i < length; ++i) {
            // The - 1 leaves out the literal's terminating NUL, which would otherwise turn up
            // inside names and values.
            text += kChars[pick(sizeof kChars - 1)];
        }
        return text;
    }

    std::string randomCase(std::string name) {
        for (char& c : name) {
            if (pick(3) == 0) {
                c = static_cast<char>(pick(2) ? std::toupper(c) : std::tolower(c));
            }
        }
        return name;
    }

    std::string otherFields() {
        std::string fields;
        for (int n = pick(4); n > 0; --n) {
            // The X- prefix keeps a random name from ever being Content-Length or
            // Transfer-Encoding, which would change the framing behind the generator's back.
            fields += "X-" + token(10) + ":" + (pick(2) ? " " : "") + token(30) + "\r\n";
        }
        return fields;
    }

    std::string data(std::size_t size) {
        std::string bytes;
        for (std::size_t i = 0; i < size; ++i) {
            // All 256 values occur, CR, LF and NUL among them, so a reader that looks for line
            // ends inside a body instead of counting bytes goes wrong.
            bytes += static_cast<char>(pick(256));
        }
        return bytes;
    }

    std::string hex(std::size_t size) {
        static const char* kDigits[] = {"0123456789abcdef", "0123456789ABCDEF"};
        const char* digits = kDigits[pick(2)];
        std::string text;
        // Digits come lowest first and go in at the front: 26 gives "a", then "1a". The test at
        // the end of the loop makes 0 come out as "0" and not as an empty string.
        do {
            text.insert(text.begin(), digits[size % 16]);
            size /= 16;
        } while (size != 0);
        // One time in four, one to three leading zeros are added, such as "001a", which must not
        // change the size read.
        return std::string(pick(4) == 0 ? 1 + pick(3) : 0, '0') + text;
    }

    std::string chunkedBody() {
        std::string body;
        for (int n = pick(5); n > 0; --n) {
            // At least 1, because a chunk of size zero is the last chunk and would end the body
            // early.
            const std::size_t size = 1 + pick(pick(4) == 0 ? 3000 : 40);
            body += hex(size) + (pick(4) == 0 ? ";" + token(5) + "=" + token(5) : "") + "\r\n" +
                    data(size) + "\r\n";
        }
        // The last chunk, sometimes written with three zeros or an extension. Trailer fields may
        // follow, and the message ends only after the empty line added on return.
        body += std::string(pick(3) == 0 ? "000" : "0") + (pick(5) == 0 ? ";last" : "") + "\r\n";
        for (int n = pick(3) == 0 ? 1 + pick(2) : 0; n > 0; --n) {
            body += "X-Trailer-" + token(4) + ": " + token(10) + "\r\n";
        }
        return body + "\r\n";
    }

    // Framing fields and body: a length, chunked, or (where allowed) neither. Returns whether
    // framing fields were written.
    bool framedBody(std::string& head, std::string& body, bool allowNone) {
        const int kind = pick(allowNone ? 3 : 2);
        if (kind == 0) {
            // A quarter of the lengths are an explicit zero: the field is present but no body
            // follows, and the next message starts right after the head.
            const std::size_t size = pick(4) == 0 ? 0 : pick(pick(4) == 0 ? 5000 : 100);
            head += randomCase("Content-Length") + ": " + std::to_string(size) + "\r\n";
            body = data(size);
        } else if (kind == 1) {
            // In "gzip, chunked" the final coding is still chunked, so the chunks alone decide the
            // end; the data inside is random and not real gzip.
            head += randomCase("Transfer-Encoding") + ": " +
                    (pick(4) == 0 ? "gzip, chunked" : randomCase("chunked")) + "\r\n";
            body = chunkedBody();
        }
        return kind != 2;
    }

    void request(Stream& s) {
        static const char* kMethods[] = {"GET",    "HEAD",    "POST", "PUT",
                                         "DELETE", "OPTIONS", "PATCH"};
        const std::string method = kMethods[pick(7)];
        std::string head = (pick(8) == 0 ? "\r\n" : "") + method + " /" + token(20) +
                           (pick(2) ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n") + "Host: " + token(12) +
                           ".example\r\n" + otherFields();
        std::string body;
        // Any method may get a body now and then, GET and HEAD included, since a request's body
        // depends on its fields and not on its method.
        const bool withBody = method == "POST" || method == "PUT" || pick(6) == 0;
        if (withBody) {
            // The result can be ignored: a request without framing fields simply has no body,
            // wherever it stands in the stream.
            framedBody(head, body, true);
        }
        // A second run of other fields follows the framing field, so that it isn't always the last
        // one in the head.
        s.bytes += head + otherFields() + "\r\n" + body;
    }

    void response(Stream& s, bool last) {
        static const int kStatuses[] = {200, 201, 404, 500, 204, 304, 100, 103};
        const int status = kStatuses[pick(8)];
        const std::string method = pick(5) == 0 ? "HEAD" : "GET";
        std::string head =
            "HTTP/1.1 " + std::to_string(status) + " " + token(12) + "\r\n" + otherFields();
        std::string body;
        // These statuses end with the head whatever the method, so they get neither framing fields
        // nor body.
        const bool bodiless = status < 200 || status == 204 || status == 304;
        if (!bodiless) {
            // Unframed only where the connection's end follows.
            const bool framed = framedBody(head, body, last && method != "HEAD");
            if (method == "HEAD") {
                // The framing fields stay in the head while the body goes, so a reader that trusts
                // Content-Length here would swallow the next response.
                body.clear();
            } else if (!framed) {
                body = data(pick(300));
                s.lastRunsUntilEos = true;
            }
        }
        s.bytes += head + "\r\n" + body;
        // Recorded for bodiless statuses too; skipping one would shift the method of each later
        // response.
        s.methods.push_back(method);
    }

    std::mt19937 random_;
};

struct Message {
    std::size_t end = 0; // offset after its last byte
    std::string body;
};

struct OracleState {
    const Stream* stream = nullptr;
    std::vector<Message> messages;
    std::string body;
};

// Can run several times for one message, once per piece or chunk, so the data is appended.
int onBody(http_parser* parser, const char* at, std::size_t length) {
    static_cast<OracleState*>(parser->data)->body.append(at, length);
    return 0;
}

// Returning 1 tells the parser that the response has no body.
int onHeadersComplete(http_parser* parser) {
    const auto& state = *static_cast<OracleState*>(parser->data);
    // The response being read isn't in messages yet, so their count is its index.
    const std::size_t index = state.messages.size();
    return !state.stream->requests && index < state.stream->methods.size() &&
                   state.stream->methods[index] == "HEAD"
               ? 1
               : 0;
}

// Pausing makes http_parser_execute return at the end of the message, which is how its offset
// becomes known. Without it one call could run on through several pipelined messages.
int onMessageComplete(http_parser* parser) {
    http_parser_pause(parser, 1);
    return 0;
}

std::vector<Message> oracle(const Stream& stream, const std::vector<std::size_t>& pieces,
                            std::string& failure) {
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_body = onBody;
    settings.on_headers_complete = onHeadersComplete;
    settings.on_message_complete = onMessageComplete;
    OracleState state;
    state.stream = &stream;
    http_parser parser;
    http_parser_init(&parser, stream.requests ? HTTP_REQUEST : HTTP_RESPONSE);
    parser.data = &state;
    // Closes the current message and lifts the pause; while it lasts, the parser would refuse
    // further input.
    const auto complete = [&](std::size_t end) {
        state.messages.push_back({end, state.body});
        state.body.clear();
        http_parser_pause(&parser, 0);
    };
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.bytes.size(); ++i) {
        const std::size_t size = std::min(pieces[i % pieces.size()], stream.bytes.size() - at);
        std::size_t done = 0;
        while (done < size) {
            const std::size_t used = http_parser_execute(
                &parser, &settings, stream.bytes.data() + at + done, size - done);
            done += used;
            if (HTTP_PARSER_ERRNO(&parser) == HPE_PAUSED) {
                complete(at + done);
                // The rest of the piece belongs to the next message and is offered again from the
                // new offset.
                continue;
            }
            if (HTTP_PARSER_ERRNO(&parser) != HPE_OK) {
                failure = http_errno_name(HTTP_PARSER_ERRNO(&parser));
                return state.messages;
            }
        }
        at += size;
    }
    // A call with length zero tells the parser that the input has ended. A response without
    // framing completes only here, with the end of the stream as its offset.
    http_parser_execute(&parser, &settings, nullptr, 0);
    if (HTTP_PARSER_ERRNO(&parser) == HPE_PAUSED) {
        complete(at);
    }
    return state.messages;
}

std::vector<Message> engine(const Stream& stream, const std::vector<std::size_t>& pieces,
                            std::string& failure) {
    std::vector<Message> messages;
    std::size_t at = 0;
    std::size_t piece = 0;
    while (at < stream.bytes.size()) {
        std::unique_ptr<ZTK::Message> message;
        std::unique_ptr<feeding::RequestOnly> transaction;
        if (stream.requests) {
            message = std::make_unique<ZTK::Request>();
        } else {
            const std::size_t index = messages.size();
            // A stand-alone request line carries the method to the response. The GET is for an
            // engine that finds more messages than were generated; the test then reports the
            // differing counts.
            transaction = std::make_unique<feeding::RequestOnly>(
                (index < stream.methods.size() ? stream.methods[index] : "GET") +
                " / HTTP/1.1\r\n\r\n");
            message = std::make_unique<ZTK::Response>(transaction.get());
        }
        std::size_t start = at;
        while (at < stream.bytes.size() && message->needsInput()) {
            const std::size_t size =
                std::min(pieces[piece++ % pieces.size()], stream.bytes.size() - at);
            try {
                // input() returns how much it took. Bytes beyond the message's end stay in the
                // stream and are offered to the next message object.
                at += message->input(stream.bytes.data() + at, size);
            } catch (const ZTK::WebEngineException& e) {
                failure = e.what();
                return messages;
            }
        }
        if (message->needsInput()) {
            // The bytes ran out while the message still wanted more, as happens for a response
            // that runs until eos.
            message->eos();
        }
        std::string body = feeding::contentFrom(*message, 0);
        messages.push_back({at, body});
        // The outer loop advances only by bytes taken, so a finished message that took none would
        // repeat forever.
        if (at == start) {
            failure = "a message took no bytes";
            return messages;
        }
    }
    return messages;
}

TEST(HTTPParserOracle, EveryMessageEndsWhereAnIndependentParserEndsIt) {
    constexpr int kStreams = 10000;
    int requestStreams = 0;
    int messagesCompared = 0;
    int untilEos = 0;
    for (int n = 0; n < kStreams; ++n) {
        // The stream number is the seed, so the number in a failure message is enough to rebuild
        // that stream.
        Generator generator(static_cast<std::uint32_t>(n));
        const Stream stream = generator.stream();
        const std::vector<std::size_t> parserPieces = generator.pieces(stream.bytes.size());
        // Drawn separately, so the two readers usually see different splits of the same bytes.
        const std::vector<std::size_t> enginePieces = generator.pieces(stream.bytes.size());
        std::string oracleFailure;
        std::string engineFailure;
        const std::vector<Message> expected = oracle(stream, parserPieces, oracleFailure);
        const std::vector<Message> got = engine(stream, enginePieces, engineFailure);
        // Checked before the engine's failure: an error from the independent parser points at the
        // generator, not at the engine.
        ASSERT_EQ(oracleFailure, "") << "stream " << n << " is not well formed";
        ASSERT_EQ(engineFailure, "") << "stream " << n;
        ASSERT_EQ(got.size(), expected.size()) << "stream " << n;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].end, expected[i].end) << "stream " << n << ", message " << i;
            ASSERT_EQ(got[i].body, expected[i].body) << "stream " << n << ", message " << i;
        }
        requestStreams += stream.requests ? 1 : 0;
        untilEos += stream.lastRunsUntilEos ? 1 : 0;
        messagesCompared += static_cast<int>(got.size());
    }
    RecordProperty("messages", messagesCompared);
    std::printf("%d streams (%d of requests, %d ending at eos), %d messages: all end alike\n",
                kStreams, requestStreams, untilEos, messagesCompared);
}

} // namespace
