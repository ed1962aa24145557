// The filter stream over the scripted engine: which engine function each call reaches, what an
// exception in any of them leads to, and which streams cannot be made.

#include "platform/log/capture.h"
#include "web/pump/filter_stream.h"
#include "web/pump/tests/scripted_engine.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using tavrel::web::kZTKFilterStreamTypeClient;
using tavrel::web::kZTKFilterStreamTypeServer;
using tavrel::web::ZTKFilterStream;
using tavrel::web::testing::ScriptedEngine;

struct Recorder : tavrel::web::ZTKFilterStreamDelegate {
    void inputActivityDidOccurOnFilterStream(ZTKFilterStream&) override { ++inputs; }
    void outputActivityDidOccurOnFilterStream(ZTKFilterStream&) override { ++outputs; }
    void filterStreamDidFail(ZTKFilterStream&) override { ++failures; }
    int inputs = 0;
    int outputs = 0;
    int failures = 0;
};

bool logged(const tavrel::log::ScopedLogCapture& capture, const std::string& text) {
    const std::vector<std::string> messages = capture.messages();
    return std::count(messages.begin(), messages.end(), text) == 1;
}

TEST(ZTKFilterStreamTest, NullEngineOrUnknownTypeMakesNoStream) {
    ScriptedEngine engine;
    for (const auto& [engineRef, type] : {std::pair<ZTKWebEngineRef, int>{nullptr, 4},
                                          std::pair<ZTKWebEngineRef, int>{engine.ref(), 5}}) {
        tavrel::log::ScopedLogCapture capture;
        EXPECT_EQ(ZTKFilterStream::initWithWebEngine(engineRef, type, nullptr), nullptr);
        EXPECT_TRUE(logged(capture, "Unable to create a filter stream object."));
    }
}

TEST(ZTKFilterStreamTest, CachedDataSizeIsWhatWaitsForTheOppositePeer) {
    ScriptedEngine engine;
    engine.toServer = "12345";
    engine.toClient = "12";
    const auto client = ZTKFilterStream::initWithDispatch(
        engine.ref(), kZTKFilterStreamTypeClient,
        ScriptedEngine::dispatch(kZTKFilterStreamTypeClient), nullptr);
    const auto server = ZTKFilterStream::initWithDispatch(
        engine.ref(), kZTKFilterStreamTypeServer,
        ScriptedEngine::dispatch(kZTKFilterStreamTypeServer), nullptr);
    EXPECT_EQ(client->bytesAvailable(), 2u);
    EXPECT_EQ(client->cachedDataSize(), 5u);
    EXPECT_EQ(server->bytesAvailable(), 5u);
    EXPECT_EQ(server->cachedDataSize(), 2u);
}

struct RaiseCase {
    const char* call;      // the engine function that raises
    int type;              // the stream that reaches it
    const char* guardText; // what is logged
};

TEST(ZTKFilterStreamTest, ExceptionInAnyCallIsLoggedAndFailsTheStreamOnce) {
    const RaiseCase cases[] = {
        {"clientNeedsInput", 4, "Exception on webEngine->clientNeedsInput"},
        {"clientInput", 4, "Something awful happened when feeding the webEngine"},
        {"clientHasOutput", 4, "Exception on webEngine->clientHasOutput"},
        {"clientOutput", 4, "Exception on webEnginer->clientOutput"},
        {"clientEos", 4, "Exception on webEngine->clientEos"},
        {"clientIsEos", 4, "Exception occured isEos"},
        {"clientBytesAvailable", 4, "Exception on webEngine->clientBytesAvailable"},
        {"serverBytesAvailable", 4, "Exception on webEngine->serverBytesAvailable"},
        {"serverNeedsInput", 8, "Exception on webEngine->clientNeedsInput"},
        {"serverInput", 8, "Something awful happened when feeding the webEngine"},
        {"serverHasOutput", 8, "Exception on webEngine->clientHasOutput"},
        {"serverOutput", 8, "Exception on webEnginer->clientOutput"},
        {"serverEos", 8, "Exception on webEngine->clientEos"},
        {"serverIsEos", 8, "Exception occured isEos"},
        {"serverBytesAvailable", 8, "Exception on webEngine->clientBytesAvailable"},
        {"clientBytesAvailable", 8, "Exception on webEngine->serverBytesAvailable"},
    };
    for (const RaiseCase& c : cases) {
        SCOPED_TRACE(std::string(c.call) + (c.type == 4 ? " on the client" : " on the server"));
        ScriptedEngine engine;
        engine.toClient = engine.toServer = "bytes";
        engine.raiseIn = c.call;
        Recorder recorder;
        tavrel::log::ScopedLogCapture capture;
        const auto stream = ZTKFilterStream::initWithDispatch(
            engine.ref(), c.type, ScriptedEngine::dispatch(c.type), &recorder);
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
        const std::size_t callsAtEnd = engine.calls;
        EXPECT_TRUE(stream->hasFailed());
        EXPECT_EQ(recorder.failures, 1);
        EXPECT_TRUE(logged(capture, c.guardText));
        EXPECT_FALSE(stream->needsInput());
        EXPECT_EQ(stream->inputBuf("abc", 3), 0u);
        EXPECT_EQ(stream->outputToBuf(buffer, sizeof buffer), 0u);
        EXPECT_EQ(stream->bytesAvailable(), 0u);
        EXPECT_FALSE(stream->isEos());
        EXPECT_EQ(engine.calls, callsAtEnd);
        EXPECT_EQ(recorder.failures, 1);
    }
}

} // namespace
