// The filter stream over the scripted engine: which engine function each call reaches, what an
// exception in any of them leads to, and which streams cannot be made.

#include "platform/log/capture.h"
#include "web/pump/filter_stream.h"
#include "web/pump/tests/scripted_engine.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace {

using tavrel::web::ZTKFilterStream;
using tavrel::web::ZTKFilterStreamType;
using tavrel::web::testing::ScriptedEngine;

// Drives filter streams through their public calls and checks the answers, the log and the
// delegate's callbacks. A ScriptedEngine supplies the bytes and can throw from the one call named
// in raiseIn, while a Recorder counts callbacks and a ScopedLogCapture keeps messages. A throw has
// to end as one message, one reported failure and a stream that stays failed. The engine is
// declared ahead of the stream because the stream is handed a plain pointer to it.
struct Recorder : tavrel::web::ZTKFilterStreamDelegate {
    void inputActivityDidOccurOnFilterStream(ZTKFilterStream&) override { ++inputs; }
    void outputActivityDidOccurOnFilterStream(ZTKFilterStream&) override { ++outputs; }
    void filterStreamDidFail(ZTKFilterStream&) override { ++failures; }
    int inputs = 0;
    int outputs = 0;
    int failures = 0;
};

// Compares whole messages, and gives false both when the text is missing and when it was logged
// twice.
bool logged(const tavrel::log::ScopedLogCapture& capture, const std::string& text) {
    const std::vector<std::string> messages = capture.messages();
    return std::count(messages.begin(), messages.end(), text) == 1;
}

TEST(ZTKFilterStreamTest, NullEngineOrUnknownTypeMakesNoStream) {
    ScriptedEngine engine;
    const std::pair<ZTK::Engine*, ZTKFilterStreamType> cases[] = {
        {nullptr, ZTKFilterStreamType::Client},
        {&engine, static_cast<ZTKFilterStreamType>(5)},
    };
    for (const auto& [engineRef, type] : cases) {
        // A fresh capture per case: with a shared one the second case would find the message
        // twice, and logged() would be false.
        tavrel::log::ScopedLogCapture capture;
        EXPECT_EQ(ZTKFilterStream::initWithWebEngine(engineRef, type, nullptr), nullptr);
        EXPECT_TRUE(logged(capture, "Unable to create a filter stream object."));
    }
}

TEST(ZTKFilterStreamTest, CachedDataSizeIsWhatWaitsForTheOppositePeer) {
    ScriptedEngine engine;
    // Unequal lengths show up a mix-up of the queues: the client stream can take the 2 bytes of
    // toClient, while the 5 in toServer wait for the other side. Asking removes nothing, so the
    // server stream then sees the same numbers swapped.
    engine.toServer = "12345";
    engine.toClient = "12";
    const auto client = ZTKFilterStream::clientFilterStreamWithWebEngine(&engine, nullptr);
    const auto server = ZTKFilterStream::serverFilterStreamWithWebEngine(&engine, nullptr);
    EXPECT_EQ(client->bytesAvailable(), 2u);
    EXPECT_EQ(client->cachedDataSize(), 5u);
    EXPECT_EQ(server->bytesAvailable(), 5u);
    EXPECT_EQ(server->cachedDataSize(), 2u);
}

// The call must be spelled as ScriptedEngine builds it, side plus operation, as in client + Input;
// a name matching no call raises nothing.
struct RaiseCase {
    const char* call;         // the engine function that raises
    ZTKFilterStreamType type; // the stream that reaches it
    const char* guardText;    // what is logged
};

TEST(ZTKFilterStreamTest, ExceptionInAnyCallIsLoggedAndFailsTheStreamOnce) {
    // Server rows expect the client rows' texts: in these messages "client" means the stream's own
    // side and "server" the opposite one, so serverBytesAvailable on a server stream is logged as
    // clientBytesAvailable.
    const RaiseCase cases[] = {
        {"clientNeedsInput", ZTKFilterStreamType::Client,
         "Exception on webEngine->clientNeedsInput"},
        {"clientInput", ZTKFilterStreamType::Client,
         "Something awful happened when feeding the webEngine"},
        {"clientHasOutput", ZTKFilterStreamType::Client, "Exception on webEngine->clientHasOutput"},
        {"clientOutput", ZTKFilterStreamType::Client, "Exception on webEnginer->clientOutput"},
        {"clientEos", ZTKFilterStreamType::Client, "Exception on webEngine->clientEos"},
        {"clientIsEos", ZTKFilterStreamType::Client, "Exception occured isEos"},
        {"clientBytesAvailable", ZTKFilterStreamType::Client,
         "Exception on webEngine->clientBytesAvailable"},
        {"serverBytesAvailable", ZTKFilterStreamType::Client,
         "Exception on webEngine->serverBytesAvailable"},
        {"serverNeedsInput", ZTKFilterStreamType::Server,
         "Exception on webEngine->clientNeedsInput"},
        {"serverInput", ZTKFilterStreamType::Server,
         "Something awful happened when feeding the webEngine"},
        {"serverHasOutput", ZTKFilterStreamType::Server, "Exception on webEngine->clientHasOutput"},
        {"serverOutput", ZTKFilterStreamType::Server, "Exception on webEnginer->clientOutput"},
        {"serverEos", ZTKFilterStreamType::Server, "Exception on webEngine->clientEos"},
        {"serverIsEos", ZTKFilterStreamType::Server, "Exception occured isEos"},
        {"serverBytesAvailable", ZTKFilterStreamType::Server,
         "Exception on webEngine->clientBytesAvailable"},
        {"clientBytesAvailable", ZTKFilterStreamType::Server,
         "Exception on webEngine->serverBytesAvailable"},
    };
    for (const RaiseCase& c : cases) {
        SCOPED_TRACE(std::string(c.call) +
                     (c.type == ZTKFilterStreamType::Client ? " on the client" : " on the server"));
        ScriptedEngine engine;
        engine.toClient = engine.toServer = "bytes";
        engine.raiseIn = c.call;
        Recorder recorder;
        tavrel::log::ScopedLogCapture capture;
        const auto stream = ZTKFilterStream::initWithWebEngine(&engine, c.type, &recorder);
        char buffer[16];
        // Every call once; the raising one fails the stream, and none after it reaches the engine.
        stream->needsInput();
        stream->inputBuf("abc", 3);
        stream->hasOutput();
        stream->outputToBuf(buffer, sizeof buffer);
        stream->isEos();
        stream->bytesAvailable();
        stream->cachedDataSize();
        stream->eos();
        // ScriptedEngine counts a call before it throws, so the raising call is already included
        // here.
        const std::size_t callsAtEnd = engine.calls;
        EXPECT_TRUE(stream->hasFailed());
        // When needsInput raises, seven more calls follow on the failed stream, and still only one
        // failure may be reported.
        EXPECT_EQ(recorder.failures, 1);
        EXPECT_TRUE(logged(capture, c.guardText));
        EXPECT_FALSE(stream->needsInput());
        EXPECT_EQ(stream->inputBuf("abc", 3), 0u);
        EXPECT_EQ(stream->outputToBuf(buffer, sizeof buffer), 0u);
        EXPECT_EQ(stream->bytesAvailable(), 0u);
        EXPECT_FALSE(stream->isEos());
        // An unchanged count shows that the stream gave these answers itself. After a throw in
        // clientInput, for example, the engine would still have answered true to clientNeedsInput.
        EXPECT_EQ(engine.calls, callsAtEnd);
        EXPECT_EQ(recorder.failures, 1);
    }
}

#ifndef NDEBUG
// Debug builds stop at the first call from another thread than its node's, wherever it is made.
TEST(ZTKFilterStreamDeathTest, CallOffItsThreadAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScriptedEngine engine;
    const auto stream = ZTKFilterStream::clientFilterStreamWithWebEngine(&engine, nullptr);
    // The join keeps the statement running until the call has ended; destroying a joinable
    // std::thread would terminate the process by itself, without the expected text.
    EXPECT_DEATH(std::thread([&] { stream->needsInput(); }).join(), "called off its thread");
}
#endif

} // namespace
