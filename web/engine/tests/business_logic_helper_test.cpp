// The helper's requestor table, callbacks and factories.

#include "web/engine/business_logic_helper.h"
#include "web/engine/exception.h"
#include "web/engine/tests/engine_driver.h"
#include "web/engine/uri.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using enginetest::Driver;
using enginetest::raisedText;

// Checks that each request takes the next token, counted from 0, and that an answer given to
// scan_results reaches the handler holding that token. Handlers live on the stack and only count
// their answers, while small functions stand in for the owner's callbacks. Most tests use a bare
// helper and give the answers themselves; those about the address and the IP layer need an engine,
// since that is where layers are built.
class CountingHandler : public ZTK::ScanResultHandler {
  public:
    void scan_result(const ScanResults&) override { ++answers; }
    int answers = 0;
};

// True says the lookup has started and its answer comes later; the tests give that answer
// themselves with scan_results.
bool started(void*, std::uint32_t, const char*, bool) {
    return true;
}

const ScanResults kAllowed{ZTK::kScanKindURL, true, "", 0, nullptr, "", ""};

// The first token that was never given out is the table's size: 0 while nothing was asked, 1 after
// one lookup.
TEST(BusinessLogicHelperTest, TokenAtTheTableSizeIsInvalid) {
    ZTK::BusinessLogicHelper helper;
    EXPECT_EQ(raisedText([&] { helper.scan_results(0, &kAllowed); }), "Invalid token");
    CountingHandler handler;
    helper.registerNQXUrlCallback(started, nullptr);
    ASSERT_TRUE(helper.lookupURL(ZTK::URI("http://example.com/"), &handler, false));
    EXPECT_EQ(raisedText([&] { helper.scan_results(1, &kAllowed); }), "Invalid token");
    helper.scan_results(0, &kAllowed);
    EXPECT_EQ(handler.answers, 1);

    // The exported function raises the same text as the method, here on an engine that has asked
    // nothing yet.
    Driver driver;
    EXPECT_EQ(raisedText([&] { ZTKscan_result(driver.handle(), 0, &kAllowed); }), "Invalid token");
}

TEST(BusinessLogicHelperTest, CancelledHandlerGetsNoAnswerAndTokensAreNotReused) {
    ZTK::BusinessLogicHelper helper;
    helper.registerNQXUrlCallback(started, nullptr);
    CountingHandler first;
    CountingHandler second;
    EXPECT_EQ(helper.addRequestor(&first), 0u);
    helper.cancel(&first);
    // Token 0 is not given out again after the cancel; otherwise a late answer to the cancelled
    // request would reach the second handler.
    EXPECT_EQ(helper.addRequestor(&second), 1u);
    EXPECT_EQ(helper.addRequestor(&first), 2u);
    helper.removeRequestor(&first);
    // Tokens 0 and 2 were given out once, so their answers are dropped without raising; only token
    // 1 still has a handler.
    helper.scan_results(0, &kAllowed);
    helper.scan_results(1, &kAllowed);
    helper.scan_results(2, &kAllowed);
    EXPECT_EQ(first.answers, 0);
    EXPECT_EQ(second.answers, 1);
}

bool refused(void*, std::uint32_t, const char*, bool) {
    return false;
}

// A keep-alive connection asks once or twice per transaction for as long as it lives: the table
// holds only what its present handlers asked, whether the lookup started or was refused.
TEST(BusinessLogicHelperTest, TheTableHoldsOnlyThePresentHandlersRequests) {
    for (const auto callback : {started, refused}) {
        ZTK::BusinessLogicHelper helper;
        helper.registerNQXUrlCallback(callback, nullptr);
        CountingHandler present;
        // This handler takes token 0 and stays in the table while the loop uses up tokens 1 to
        // 10000.
        helper.lookupURL(ZTK::URI("http://example.com/present"), &present, false);
        for (int transaction = 0; transaction < 10000; ++transaction) {
            CountingHandler handler;
            helper.lookupURL(ZTK::URI("http://example.com/"), &handler, false);
            // The handler dies at the end of this pass, so it must leave the table first.
            helper.cancel(&handler);
        }
        EXPECT_EQ(helper.requestorCount(), 1u);
        // The answer arrives even where the callback refused: an entry stays until its handler is
        // cancelled.
        helper.scan_results(0, &kAllowed);
        helper.scan_results(10000, &kAllowed);
        EXPECT_EQ(present.answers, 1);
        // 10000 was the last token given, so its answer is merely dropped, while 10001 raises.
        EXPECT_EQ(raisedText([&] { helper.scan_results(10001, &kAllowed); }), "Invalid token");
    }
}

bool scanStarted(void*, std::uint32_t, const char*, std::uint64_t, const char*) {
    return true;
}

TEST(BusinessLogicHelperTest, ScanLimitZeroKeepsTheCurrentOne) {
    ZTK::BusinessLogicHelper helper;
    helper.registerScanCallback(scanStarted, nullptr, 0);
    EXPECT_EQ(helper.maxContentScanSize(), 2097152u);
    helper.registerScanCallback(scanStarted, nullptr, 5000);
    // Zero after 5000 leaves 5000 in place; it does not bring back the default of 2097152.
    helper.registerScanCallback(scanStarted, nullptr, 0);
    EXPECT_EQ(helper.maxContentScanSize(), 5000u);
}

std::size_t writesNothing(void*, char*, std::size_t, const char*, const char*) {
    return 0;
}

std::size_t writesGerman(void*, char* buffer, std::size_t capacity, const char* languages,
                         const char* key) {
    EXPECT_EQ(capacity, 4096u);
    EXPECT_STREQ(languages, "de,en");
    EXPECT_STREQ(key, "Blocked");
    // Eight letters without a terminator: the returned count alone tells the helper where the text
    // ends.
    std::memcpy(buffer, "Gesperrt", 8);
    return 8;
}

TEST(BusinessLogicHelperTest, TranslationComesFromTheCallbackOrRaises) {
    ZTK::BusinessLogicHelper helper;
    EXPECT_EQ(raisedText([&] { helper.translate("de,en", "Blocked"); }), "No translation");
    // A callback that writes 0 bytes counts as having no translation, the same as no callback at
    // all.
    helper.registerTranslateCallback(writesNothing, nullptr);
    EXPECT_EQ(raisedText([&] { helper.translate("de,en", "Blocked"); }), "No translation");
    helper.registerTranslateCallback(writesGerman, nullptr);
    EXPECT_EQ(helper.translate("de,en", "Blocked"), "Gesperrt");
}

TEST(BusinessLogicHelperTest, MissingCallbacksAnswerFalse) {
    ZTK::BusinessLogicHelper helper;
    CountingHandler handler;
    EXPECT_FALSE(helper.lookupIP("192.0.2.1", &handler));
    EXPECT_FALSE(helper.lookupURL(ZTK::URI("http://example.com/"), &handler, true));
    EXPECT_FALSE(helper.scanContent("x", 1, "http://example.com/x", &handler));
    EXPECT_FALSE(helper.reportBlock(kAllowed, "http://example.com/", ""));
    EXPECT_EQ(helper.address(), "");
}

TEST(BusinessLogicHelperTest, LateAddressAddsAtMostOneIPLayer) {
    Driver driver(Driver::Address::None);
    driver.client("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n");
    EXPECT_EQ(driver.recorder.ipLayersMade, 0);
    // The first address makes the layer; the second replaces the address but makes no further
    // layer.
    ZTKsetAddress(driver.handle(), enginetest::kDestination);
    ZTKsetAddress(driver.handle(), "192.0.2.8");
    EXPECT_EQ(driver.recorder.ipLayersMade, 1);
    EXPECT_EQ(driver.recorder.ipLayers.size(), 1u);
    EXPECT_EQ(driver.engine().BLHelper().address(), "192.0.2.8");
    driver.pump();
    // The request went in before the layer existed and must still leave whole, once.
    EXPECT_EQ(driver.sentToServer, "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n");
    driver.server("HTTP/1.1 204 No Content\r\n\r\n");
    driver.pump();
    EXPECT_EQ(driver.sentToClient, "HTTP/1.1 204 No Content\r\n\r\n");
}

TEST(BusinessLogicHelperTest, WithoutIPCallbackNoIPLayerEver) {
    ZTKWebEngineRef engine = newZTKWebEngine();
    int made = 0;
    std::vector<enginetest::StubLayer*> live;
    ZTK::LayerFactories factories;
    factories.ipLogic = [&](ZTK::ScanServices&) {
        ++made;
        return std::make_unique<enginetest::StubLayer>(live);
    };
    // The counting factory is in place before the first address, so a layer made at either address
    // or at the input would show.
    static_cast<ZTK::WebEngine*>(engine)->BLHelper().setLayerFactories(std::move(factories));
    ZTKsetAddress(engine, enginetest::kDestination);
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    ZTKclientInput(engine, request.data(), request.size());
    ZTKsetAddress(engine, enginetest::kDestination);
    EXPECT_EQ(made, 0);
    deleteZTKWebEngine(engine);
}

} // namespace
