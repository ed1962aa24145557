// The reputation layers in the real engine, driven through its owner's interface with recording
// lookup and block callbacks: when they look up, what they hold, what an answer releases or
// replaces, and what passes after a block.

#include "platform/log/capture.h"
#include "web/engine/blockpage/block_page.h"
#include "web/engine/business_logic_helper.h"
#include "web/engine/exception.h"
#include "web/engine/http/head_limit.h"
#include "web/engine/http/http_transaction.h"
#include "web/engine/layers/reputation_logic.h"
#include "web/engine/simple_transaction.h"
#include "web/engine/string_util.h"

#include <exception>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Holds what a lookup callback was given. The token is the handle that matters: a test passes it
// back through answer() or scan_results() to decide exactly that lookup. The text is an address or
// a URL depending on which callback recorded it, and lookUpPrivate means something for URL lookups
// alone, since recordIP stores false there.
struct Lookup {
    std::uint32_t token;
    std::string text;
    bool lookUpPrivate;
};

struct Report {
    std::string threat;
    std::string url;
    std::string referer;
    std::int64_t ruleId;
};

// Shared by the three callbacks, which get its address as their context pointer. IP and URL
// lookups are kept in separate lists because each layer waits for its own token, so a test can
// answer one and leave the other pending.
struct Calls {
    std::vector<Lookup> ipLookups;
    std::vector<Lookup> urlLookups;
    std::vector<Report> reports;
    // Returned by both lookup callbacks. False tells the engine that no lookup was started and so
    // no answer will follow; it has to be set before the client input that triggers the lookup.
    bool start = true;
};

// Copies the address into a std::string, so the record stays readable after the callback returns,
// whatever becomes of the pointer.
bool recordIP(void* context, std::uint32_t token, const char* address) {
    auto* calls = static_cast<Calls*>(context);
    calls->ipLookups.push_back({token, address, false});
    return calls->start;
}

bool recordURL(void* context, std::uint32_t token, const char* url, bool lookUpPrivate) {
    auto* calls = static_cast<Calls*>(context);
    calls->urlLookups.push_back({token, url, lookUpPrivate});
    return calls->start;
}

// Copies threat, url and referer into strings, which is undefined for a null pointer. The record
// therefore relies on the engine passing non-null text, even after kBlocked, whose own threat is
// null and which is expected to be reported as "".
bool recordReputationBlock(void* context, const ScanResults* results, const char* url,
                           const char* referer) {
    static_cast<Calls*>(context)->reports.push_back(
        {results->threat, url, referer, results->ruleId});
    return true;
}

// The second field is the verdict, true for allowed. Although its kind is URL, tests also use it
// to answer IP lookups: the token selects the lookup being answered.
const ScanResults kReputationAllowed{ZTK::kScanKindURL, true, nullptr, 0, nullptr, "", ""};
// Blocks with a null threat name, the input for the "Unknown Threat" wording in the log.
// kReputationTrojan differs from it in the name alone.
const ScanResults kBlocked{ZTK::kScanKindURL, false, nullptr, 31, "h", "", ""};
const ScanResults kReputationTrojan{ZTK::kScanKindURL, false, "Trojan.Web", 31, "h", "", ""};

const std::string kBadRequest = "GET /bad HTTP/1.1\r\nHost: 198.51.100.10\r\n\r\n";
// The declared length of 5 matches "hello", so this is a complete response and nothing is held
// merely because more body is expected.
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// One engine with the real layers; the IP lookup is registered only where asked.
class Engine {
  public:
    // Without withIP no IP callback is registered, and the URL lookup is the single answer a
    // response waits for. Tests of the URL layer use that to avoid answering two tokens.
    explicit Engine(bool withIP, const char* address = "198.51.100.10")
        : engine_(std::make_unique<ZTK::WebEngine>()) {
        if (withIP) {
            engine_->registerNQXIPCallback(recordIP, &calls);
        }
        engine_->registerNQXUrlCallback(recordURL, &calls);
        engine_->registerBlockCallback(recordReputationBlock, &calls);
        engine_->setAddress(address);
    }

    // Returns how many bytes the engine accepted, which can be fewer than offered while a response
    // is held. Tests compare it with the offered size to tell back-pressure from acceptance.
    std::size_t client(const std::string& bytes) {
        return engine_->client().input(bytes.data(), bytes.size());
    }
    std::size_t server(const std::string& bytes) {
        return engine_->server().input(bytes.data(), bytes.size());
    }
    // What each peer is given, taking no more than reported available.
    std::string toClient() { return drain(engine_->client()); }
    std::string toServer() { return drain(engine_->server()); }
    // May be called repeatedly with the same token; several tests do so to see what a late or
    // contradicting answer changes.
    void answer(std::uint32_t token, const ScanResults& results) {
        engine_->scan_result(token, &results);
    }
    ZTK::WebEngine& handle() const { return *engine_; }

    // Declared before engine_, so it is destroyed after it and the context pointer registered with
    // the engine stays valid throughout the engine's life. Moving an Engine would leave that
    // pointer aimed at the old object.
    Calls calls;

  private:
    // Asks for exactly the reported count and repeats, since taking bytes may make more available.
    // A call that yields nothing ends the loop, otherwise a side that reports bytes but gives none
    // would spin forever. Only the bytes really written are appended, not the whole buffer.
    std::string drain(ZTK::EngineSide& side) {
        std::string all;
        while (const std::size_t count = side.bytesAvailable()) {
            std::string buffer(count, '\0');
            const std::size_t got = side.output(buffer.data(), count);
            if (got == 0) {
                break;
            }
            all.append(buffer, 0, got);
        }
        return all;
    }

    std::unique_ptr<ZTK::WebEngine> engine_;
};

// The status line must be at the very start, so a test that delivered response bytes earlier has
// to drain them before it checks for the page.
bool isBlockPage(const std::string& bytes) {
    return bytes.starts_with("HTTP/1.1 403 Forbidden\r\n") &&
           bytes.find("BLOCK_NQX_FAILURE") != std::string::npos;
}

// An absolute URI or a CONNECT target sets the flag, while a path or "*" leaves it clear. OPTIONS
// appears in both forms to show that the resource decides there, and the lower-case connect shows
// that the method's case does not matter.
TEST(URLBusinessLogicTest, PrivateDestinationFlagFollowsMethodAndResource) {
    struct Case {
        const char* requestLine;
        bool lookUpPrivate;
    };
    const Case cases[] = {
        {"GET http://198.51.100.10/a HTTP/1.1", true},
        {"GET /a HTTP/1.1", false},
        {"CONNECT 198.51.100.10:443 HTTP/1.1", true},
        {"connect 198.51.100.10:443 HTTP/1.1", true},
        {"OPTIONS * HTTP/1.1", false},
        {"OPTIONS http://198.51.100.10/ HTTP/1.1", true},
        {"POST /form HTTP/1.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestLine);
        // A fresh engine for each row keeps the lookup count at one and leaves no pending answer
        // from the row before.
        Engine engine(false);
        engine.client(std::string(c.requestLine) + "\r\nHost: 198.51.100.10\r\n\r\n");
        ASSERT_EQ(engine.calls.urlLookups.size(), 1u);
        EXPECT_EQ(engine.calls.urlLookups[0].lookUpPrivate, c.lookUpPrivate);
    }
}

TEST(URLBusinessLogicTest, LooksUpAtTheInputThatCompletesTheHeadOnly) {
    Engine engine(false);
    const std::string request =
        "POST /form HTTP/1.1\r\nHost: 198.51.100.10\r\nContent-Length: 4\r\n\r\nbody";
    // One past the blank line. The head here is 63 bytes: the search finds 59, plus 4. Indexes 0
    // to 61 must therefore show no lookup, index 62 the first one, and the four body bytes at 63
    // to 66 must not add another.
    const std::size_t headEnd = request.find("\r\n\r\n") + 4;
    for (std::size_t i = 0; i < request.size(); ++i) {
        ASSERT_EQ(engine.client(request.substr(i, 1)), 1u);
        EXPECT_EQ(engine.calls.urlLookups.size(), i + 1 < headEnd ? 0u : 1u) << "byte " << i;
    }
    ASSERT_EQ(engine.calls.urlLookups.size(), 1u);
    EXPECT_EQ(engine.calls.urlLookups[0].text, "http://198.51.100.10/form");
    // Request bytes go to the server at once, answer or not.
    EXPECT_EQ(engine.toServer(), request);
}

// Covers the hold from both ends: the server's bytes are accepted in full while the client is
// offered none, then an allowing answer lets out the identical bytes.
TEST(URLBusinessLogicTest, PendingLookupHoldsAWholeResponseAndAllowReleasesItUnchanged) {
    Engine engine(false);
    engine.client(kBadRequest);
    EXPECT_EQ(engine.toServer(), kBadRequest);
    ASSERT_EQ(engine.server(kResponse), kResponse.size());
    EXPECT_EQ(engine.handle().client().bytesAvailable(), 0u);
    // hasOutput() and bytesAvailable() differ on purpose during a hold: output is still to come,
    // yet none can be taken now. Code that treats zero available bytes as finished would lose the
    // held response.
    EXPECT_TRUE(engine.handle().client().hasOutput());
    // Taking more than is available gives nothing either while the answer is awaited.
    char buffer[4096];
    EXPECT_EQ(engine.handle().client().output(buffer, sizeof buffer), 0u);

    engine.answer(engine.calls.urlLookups.at(0).token, kReputationAllowed);
    EXPECT_EQ(engine.toClient(), kResponse);
    EXPECT_TRUE(engine.calls.reports.empty());
}

// The callback still records the request but returns false. Holding the response here would be
// endless, because no answer is due that could release it.
TEST(URLBusinessLogicTest, LookupNotStartedReleasesAtOnce) {
    Engine engine(false);
    engine.calls.start = false;
    engine.client(kBadRequest);
    engine.server(kResponse);
    EXPECT_EQ(engine.toClient(), kResponse);
}

TEST(URLBusinessLogicTest, BlockWithoutThreatNameSendsThePageOnceAndLogsUnknownThreat) {
    tavrel::log::ScopedLogCapture capture;
    Engine engine(false);
    engine.client(kBadRequest);
    // Drains the request first, so that what is examined later concerns the response side alone.
    engine.toServer();
    engine.server(kResponse);
    const std::uint32_t token = engine.calls.urlLookups.at(0).token;
    engine.answer(token, kBlocked);
    const std::string page = engine.toClient();
    EXPECT_TRUE(isBlockPage(page));
    // The held response was complete when the block came; finding none of its body shows that the
    // page replaced it and was not put in front of it.
    EXPECT_EQ(page.find("hello"), std::string::npos);
    int blockingLines = 0;
    for (const tavrel::log::Entry& entry : capture.records()) {
        if (entry.message.starts_with("Blocking URL=")) {
            ++blockingLines;
            EXPECT_EQ(entry.level, tavrel::log::Level::Info);
            // The log fills in a name for the null threat, while the report to the callback,
            // checked below, carries an empty string. The two must not be unified without changing
            // both expectations.
            EXPECT_EQ(entry.message,
                      "Blocking URL=http://198.51.100.10/bad threat=Unknown Threat\n");
        }
    }
    EXPECT_EQ(blockingLines, 1);

    // A second blocking answer builds no second page and reports nothing more.
    engine.answer(token, kReputationTrojan);
    EXPECT_EQ(engine.toClient(), "");
    ASSERT_EQ(engine.calls.reports.size(), 1u);
    EXPECT_EQ(engine.calls.reports[0].threat, "");
    EXPECT_EQ(engine.calls.reports[0].url, "http://198.51.100.10/bad");
    EXPECT_EQ(engine.calls.reports[0].ruleId, 31);
}

// The block arrives in the middle of an upload: 5 of the declared 1000000 body bytes have gone to
// the server and cannot be taken back. What follows must be accepted yet go nowhere.
TEST(URLBusinessLogicTest, AfterABlockNoClientByteReachesTheServerAndServerBytesAreDropped) {
    Engine engine(false);
    const std::string head = "POST /bad HTTP/1.1\r\nHost: 198.51.100.10\r\n"
                             "Content-Length: 1000000\r\n\r\n";
    engine.client(head + "first");
    EXPECT_EQ(engine.toServer(), head + "first");
    engine.answer(engine.calls.urlLookups.at(0).token, kReputationTrojan);

    // The rest of the post and a pipelined request are taken and dropped.
    const std::string rest(100000, 'p');
    // The full size is returned even though the bytes are discarded, so the sender is not stalled
    // by a connection whose outcome is already decided.
    EXPECT_EQ(engine.client(rest), rest.size());
    EXPECT_EQ(engine.client(kBadRequest), kBadRequest.size());
    EXPECT_EQ(engine.toServer(), "");
    // A large response is taken as it comes and never kept for the client.
    const std::string chunk(1 << 20, 'x');
    engine.server("HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n");
    // Twenty chunks of 1 MiB are more than a hold would accept: the hold test below reaches its
    // limit within 100 chunks of 64 KiB, about 6.25 MiB. Full acceptance of every chunk thus shows
    // that they are dropped and not stored.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(engine.server(chunk), chunk.size());
    }
    const std::string page = engine.toClient();
    EXPECT_TRUE(isBlockPage(page));
    // Searches for a run of 64 letters because a single x could well occur in the page's own text.
    EXPECT_EQ(page.find(std::string(64, 'x')), std::string::npos);
    EXPECT_EQ(engine.toClient(), "");
}

TEST(URLBusinessLogicTest, HoldTakesServerBytesOnlyUpToTheScanLimitAndTheHeadLimit) {
    Engine engine(false);
    engine.client(kBadRequest);
    engine.toServer();
    // The hold has room for a full head on top of the scanned content, so the bound is the sum of
    // both constants.
    const std::size_t limit = ZTK::kDefaultMaxContentScanSize + ZTK::kMaxHeadBytes;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n";
    std::string offered = head;
    std::size_t taken = engine.server(head);
    const std::string chunk(65536, 'y');
    // Stops at the first chunk that is taken only in part, when taken falls behind offered. The
    // cap of 100 rounds keeps the test finite if the engine never pushed back; it allows 6553600
    // body bytes, so the limit has to lie below that for the check to hold.
    for (int i = 0; i < 100 && taken == offered.size(); ++i) {
        offered += chunk;
        taken += engine.server(chunk);
    }
    EXPECT_EQ(taken, limit);
    // Once full, the hold refuses outright. The refused bytes remain the caller's to offer again.
    EXPECT_EQ(engine.server(chunk), 0u);
    // Released, the held bytes go out and the server is read again.
    engine.answer(engine.calls.urlLookups.at(0).token, kReputationAllowed);
    // The accepted bytes are a prefix of what was offered, so comparing with the first `limit`
    // bytes also catches reordering or loss at the point where the hold filled up.
    EXPECT_EQ(engine.toClient(), offered.substr(0, limit));
    EXPECT_EQ(engine.server(chunk), chunk.size());
}

// Shows that an allowing answer is not final: the same address token is answered again with a
// block once half of the response has been delivered.
TEST(IPBusinessLogicTest, BlockMidResponseSendsThePageAfterWhatWasDelivered) {
    Engine engine(true);
    engine.client(kBadRequest);
    ASSERT_EQ(engine.calls.ipLookups.size(), 1u);
    EXPECT_EQ(engine.calls.ipLookups[0].text, "198.51.100.10");
    engine.toServer();
    // Declares 10 body bytes but sends 5, which leaves the response open for the block to
    // interrupt.
    engine.server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
    EXPECT_EQ(engine.toClient(), "");
    // Both layers hold the response, so each token needs its own allowing answer before the client
    // gets anything.
    engine.answer(engine.calls.ipLookups[0].token, kReputationAllowed);
    engine.answer(engine.calls.urlLookups.at(0).token, kReputationAllowed);
    const std::string before = engine.toClient();
    EXPECT_EQ(before, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");

    // Capturing starts after the allowing answers, so the lines compared below stem from the block
    // and what follows it.
    tavrel::log::ScopedLogCapture capture;
    const ScanResults ipBlock{ZTK::kScanKindIP, false, "Trojan.Web", 31, "h", "", ""};
    engine.answer(engine.calls.ipLookups[0].token, ipBlock);
    // Accepted in full but dropped: the page is expected at the very start of the next drain, with
    // no "world" before it.
    EXPECT_EQ(engine.server("world"), 5u);
    engine.client(kBadRequest);
    EXPECT_EQ(engine.toServer(), "");
    const std::string page = engine.toClient();
    EXPECT_TRUE(isBlockPage(page));
    EXPECT_NE(page.find("198.51.100.10"), std::string::npos);
    EXPECT_TRUE(engine.handle().client().isEos());
    ASSERT_EQ(engine.calls.reports.size(), 1u);
    // A block by the IP layer reports the bare address in the url field, not the URL of the
    // request that was running.
    EXPECT_EQ(engine.calls.reports[0].url, "198.51.100.10");
    std::vector<std::string> lines;
    for (const tavrel::log::Entry& entry : capture.records()) {
        if (entry.message.starts_with("Blocking")) {
            lines.push_back(entry.message);
        }
    }
    EXPECT_EQ(lines, std::vector<std::string>{"Blocking IP=198.51.100.10 threat=Trojan.Web\n"});
}

// A server that ended before the answer, or before the request came (it refused the
// connection): the client's side stays open for the request and its answer, which brings the
// page or, allowing, ends the side with nothing.
TEST(URLBusinessLogicTest, AServerThatEndedBeforeTheAnswerLeavesTheClientToTheAnswer) {
    struct Case {
        const char* name;
        bool beforeTheRequest; // the server ended before the request came, else after it
        bool ipLookedUp;
        bool byAddress; // the answer that decides is the address's, else the URL's
        bool blocks;
    };
    const Case cases[] = {
        {"the URL blocked", false, false, false, true},
        {"the URL allowed", false, false, false, false},
        {"the address blocked", false, true, true, true},
        {"the address and the URL allowed", false, true, true, false},
        {"the URL blocked, the server gone before the request", true, false, false, true},
        {"the URL allowed, the server gone before the request", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(c.ipLookedUp);
        if (c.beforeTheRequest) {
            engine.handle().server().eos();
            EXPECT_FALSE(engine.handle().client().isEos()) << "ended before the request";
        }
        engine.client(kBadRequest);
        engine.toServer();
        // Where the server had already ended before the request, this is a second eos() call, and
        // it must change nothing.
        engine.handle().server().eos();
        EXPECT_FALSE(engine.handle().client().isEos()) << "ended before the answer";
        // The kind follows the layer that decides, so that a blocking answer matches the lookup it
        // is given to.
        const ScanResults blocked{c.byAddress ? ZTK::kScanKindIP : ZTK::kScanKindURL,
                                  false,
                                  "Trojan.Web",
                                  31,
                                  "h",
                                  "",
                                  ""};
        if (c.byAddress) {
            engine.answer(engine.calls.ipLookups.at(0).token,
                          c.blocks ? blocked : kReputationAllowed);
        }
        // Skipped when the address blocks, leaving the URL lookup unanswered: one block is enough
        // to bring the page. When the address allows, the URL must be answered too, otherwise the
        // client side would go on waiting.
        if (!c.byAddress || !c.blocks) {
            engine.answer(engine.calls.urlLookups.at(0).token,
                          c.blocks ? blocked : kReputationAllowed);
        }
        const std::string page = engine.toClient();
        EXPECT_EQ(isBlockPage(page), c.blocks) << page;
        EXPECT_EQ(engine.calls.reports.size(), c.blocks ? 1u : 0u);
        // Checked after draining, because the page has to be taken before the side can count as
        // ended.
        EXPECT_TRUE(engine.handle().client().isEos());
    }
}

// Uses the layer directly on a helper that was given no address. Bytes put in on the right must
// show up on the left straight away, since no answer will ever come.
TEST(IPBusinessLogicTest, EmptyAddressReleasesWithoutLookup) {
    ZTK::BusinessLogicHelper helper;
    Calls calls;
    helper.registerNQXIPCallback(recordIP, &calls);
    ZTK::IPBusinessLogic logic(helper);
    logic.chainTransaction(std::make_unique<ZTK::SimpleTransaction>());
    EXPECT_TRUE(calls.ipLookups.empty());
    logic.right()->input("abc", 3);
    EXPECT_EQ(logic.left()->bytesAvailable(), 3u);
    // An engine without an address gets no IP logic at all.
    Engine engine(true, "");
    engine.client(kBadRequest);
    EXPECT_TRUE(engine.calls.ipLookups.empty());
}

TEST(IPBusinessLogicTest, HandsBeforeChainingRaiseAndItHasNoURIRequestOrResponse) {
    ZTK::BusinessLogicHelper helper;
    ZTK::IPBusinessLogic logic(helper);
    // Each row pairs an action with the exact text it must raise. ADD_FAILURE does not abort, so
    // the second row still runs when the first raises nothing.
    for (const auto& [action, text] : std::vector<std::pair<std::function<void()>, std::string>>{
             {[&] { logic.right(); }, "No child"},
             {[&] { logic.left()->hasOutput(); }, "No child"},
         }) {
        try {
            action();
            ADD_FAILURE() << "nothing raised, expected " << text;
        } catch (const ZTK::WebEngineException& error) {
            EXPECT_EQ(std::string(error.what()), text);
        }
    }
    // A whole connection has no single request, not even over one HTTP exchange.
    EXPECT_EQ(logic.httpParts(), nullptr);
    logic.chainTransaction(std::make_unique<ZTK::HTTPTransaction>(helper));
    EXPECT_EQ(logic.httpParts(), nullptr);
}

// Without a request to read (none carried, or its head not read yet) the page is built all the
// same, without referer.
TEST(IPBusinessLogicTest, BlockOverATransactionWithoutRequestBuildsThePage) {
    // Factories rather than finished objects, because the HTTP transaction needs the helper that
    // is created anew inside the loop.
    const std::vector<std::pair<
        const char*, std::function<std::unique_ptr<ZTK::Transaction>(ZTK::ScanServices&)>>>
        inners = {
            {"no HTTP parts",
             [](ZTK::ScanServices&) { return std::make_unique<ZTK::SimpleTransaction>(); }},
            {"no request line yet",
             [](ZTK::ScanServices& s) { return std::make_unique<ZTK::HTTPTransaction>(s); }},
        };
    for (const auto& [name, makeInner] : inners) {
        SCOPED_TRACE(name);
        ZTK::BusinessLogicHelper helper;
        Calls calls;
        helper.registerNQXIPCallback(recordIP, &calls);
        helper.registerBlockCallback(recordReputationBlock, &calls);
        helper.setAddress("198.51.100.66");
        ZTK::IPBusinessLogic logic(helper);
        logic.chainTransaction(makeInner(helper));
        // The address lookup starts on chaining, before any client byte, which is how a block can
        // arrive with no request to read.
        ASSERT_EQ(calls.ipLookups.size(), 1u);
        helper.scan_results(calls.ipLookups[0].token, &kReputationTrojan);
        const std::string page = ZTK::StringUtil::output(*logic.left());
        EXPECT_TRUE(isBlockPage(page));
        ASSERT_EQ(calls.reports.size(), 1u);
        EXPECT_EQ(calls.reports[0].referer, "");
    }
}

TEST(URLBusinessLogicTest, DestroyedBeforeItsAnswerCancelsTheRequest) {
    ZTK::BusinessLogicHelper helper;
    Calls calls;
    helper.registerNQXUrlCallback(recordURL, &calls);
    helper.setAddress("198.51.100.10");
    // Kept in a smart pointer so that the test can destroy the layer while the helper, which
    // routes answers by token, lives on.
    std::unique_ptr<ZTK::BusinessLogicTransaction> logic = helper.createURLBL();
    ASSERT_TRUE(logic);
    logic->chainTransaction(std::make_unique<ZTK::HTTPTransaction>(helper));
    logic->left()->input(kBadRequest.data(), kBadRequest.size());
    ASSERT_EQ(calls.urlLookups.size(), 1u);
    logic.reset();
    // The token is now unknown to the helper. Without the cancellation in the layer's destruction
    // this call would reach a freed object.
    helper.scan_results(calls.urlLookups[0].token, &kBlocked);
    EXPECT_TRUE(calls.reports.empty());
}

} // namespace
