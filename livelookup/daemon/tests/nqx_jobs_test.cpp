// Answers, polling, the job table and the job runner, each on its own with fakes and a manual
// clock.

#include "clients/livelookup/nqx_protocol.h"
#include "livelookup/daemon/nqx_answer.h"
#include "livelookup/daemon/nqx_jobs.h"
#include "livelookup/lib/pmv/log/pmv_return.h"

#include <atomic>
#include <deque>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tavrel {
namespace {

// Builds an expected dictionary: every value is a string except the query type, which is added
// last as an integer.
pl::Dictionary strings(std::initializer_list<std::pair<const char*, const char*>> entries,
                       std::int64_t type) {
    pl::Dictionary dictionary;
    for (const auto& [key, value] : entries) {
        dictionary[key] = pl::Value(value);
    }
    dictionary[kNQXQueryType] = pl::Value(type);
    return dictionary;
}

// Whole dictionaries are compared, so a key too many fails a case just as a missing one does. The
// cases show that fields are split at each single blank: "w" with three blanks has four fields, of
// which field 1 (risk level) and field 3 (category) are empty. In the "w" cases field 2 appears
// nowhere in the result. An answer that has text gives return code "0" even when the check's code
// was a time-out; without an answer the code itself is shown, as "14" is here.
TEST(NqxAnswerTest, AnswersBecomeResultDictionaries) {
    const struct {
        const char* name;
        std::int32_t type;
        std::optional<std::string> answer;
        int code;
        pl::Dictionary expected;
    } cases[] = {
        {"w with 6 fields: no extra data", kNqxQueryTypeUrl, "w0 l x 12 r7 Threat", 0,
         strings({{kNqxReturnCode, "0"},
                  {kNqxResultString, kNqxLookupSucceeded},
                  {kNqxRiskLevel, "l"},
                  {kNqxCategory, "12"},
                  {kNqxRuleUriId, "r7"},
                  {kNqxThreatName, "Threat"}},
                 1)},
        {"w with 8 fields: fields 6 and 7 joined", kNqxQueryTypeUrl, "w0 m x 12 r7 T e1 e2", 0,
         strings({{kNqxReturnCode, "0"},
                  {kNqxResultString, kNqxLookupSucceeded},
                  {kNqxRiskLevel, "m"},
                  {kNqxCategory, "12"},
                  {kNqxRuleUriId, "r7"},
                  {kNqxThreatName, "T"},
                  {kNqxExtraData, "e1 e2"}},
                 1)},
        {"w with 4 fields; blanks make empty fields", kNqxQueryTypeIp, "w   ", 0,
         strings({{kNqxReturnCode, "0"},
                  {kNqxResultString, kNqxLookupSucceeded},
                  {kNqxRiskLevel, ""},
                  {kNqxCategory, ""}},
                 2)},
        {"d with 3 fields", kNqxQueryTypeUrl, "d r9 Bad.Thing", 0,
         strings({{kNqxReturnCode, "0"},
                  {kNqxResultString, kNqxLookupSucceeded},
                  {kNqxRiskLevel, "h"},
                  {kNqxRuleUriId, "r9"},
                  {kNqxThreatName, "Bad.Thing"}},
                 1)},
        {"d with 2 fields", kNqxQueryTypeUrl, "d r9", 0,
         strings({{kNqxReturnCode, "0"},
                  {kNqxResultString, kNqxLookupFailed},
                  {kNqxMessage, "failed parsing the u zone response, insufficient number of "
                                "values in response string: 'd r9'"}},
                 1)},
        {"empty IP answer", kNqxQueryTypeIp, "", 0,
         strings(
             {{kNqxReturnCode, "0"}, {kNqxResultString, kNqxLookupSucceeded}, {kNqxRiskLevel, ""}},
             2)},
        {"empty URL answer", kNqxQueryTypeUrl, "", 0,
         strings({{kNqxReturnCode, "0"}, {kNqxResultString, kNqxLookupSucceeded}}, 1)},
        {"text with a non-zero code", kNqxQueryTypeUrl, "n", PMV_RETURN_ERROR_TIMED_OUT,
         strings({{kNqxReturnCode, "0"}, {kNqxResultString, kNqxLookupTimeout}}, 1)},
        {"no answer", kNqxQueryTypeUrl, std::nullopt, PMV_RETURN_ERROR_INVALID_URI,
         strings({{kNqxReturnCode, "14"}, {kNqxResultString, kNqxInvalidUri}}, 1)},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(lookupResultDictionary(entry.type, entry.answer, entry.code), entry.expected)
            << entry.name;
    }
}

// Four codes (1, 3, 20 and 21) share the time-out text, among them 3, which a job reports when its
// checks run out. Codes without a text of their own, -1 included, read as a failed lookup.
TEST(NqxAnswerTest, ResultStringsAndTypeNames) {
    const std::pair<int, const char*> codes[] = {
        {0, kNqxLookupSucceeded}, {1, kNqxLookupTimeout},  {3, kNqxLookupTimeout},
        {20, kNqxLookupTimeout},  {21, kNqxLookupTimeout}, {14, kNqxInvalidUri},
        {2, kNqxLookupFailed},    {15, kNqxLookupFailed},  {-1, kNqxLookupFailed}};
    for (const auto& [code, text] : codes) {
        EXPECT_STREQ(convertErrorCode(code), text) << code;
    }
    EXPECT_STREQ(convertNQXQueryTypeToString(1), "URL");
    EXPECT_STREQ(convertNQXQueryTypeToString(2), "IP");
    EXPECT_STREQ(convertNQXQueryTypeToString(3), "invalid type");
}

// Lookups whose submit and checks answer scripted codes.
class ScriptedLookups final : public NqxLookups {
  public:
    int submitCode = 0;
    std::deque<std::pair<int, std::string>> checks; // code, answer ("" = none)
    int checkCount = 0;

    // The id is set even when the scripted submit fails. It is fixed at 5 so that the polling test
    // can recognize it.
    int submitQuery(bool, const std::string&, std::uint32_t* queryId) override {
        *queryId = 5;
        return submitCode;
    }
    int checkQueryResultFor(std::uint32_t, std::string* answer) override {
        ++checkCount;
        // An empty script stays in progress for good, so only the job's own limit on checks can
        // end such a case.
        if (checks.empty()) {
            return PMV_RETURN_IN_PROGRESS;
        }
        // The front entry is copied, not referenced, because pop_front() destroys it before the
        // code and text are used.
        const auto [code, text] = checks.front();
        checks.pop_front();
        // The answer is written only on success, so the text of a failing entry never reaches the
        // job.
        if (code == 0) {
            *answer = text;
        }
        return code;
    }
};

// In the first case the codes are 3, 3 and 0: start() reads the first 3, then two waits, each
// followed by a check, read the rest, which makes three checks and two waits. In the second, 18
// ends the job at the second check and 20 stays unread. The endless case makes ten checks with
// nine waits between them. A refused submit makes neither.
TEST(NqxPollingTest, StopsAtTheFirstCodeButInProgress) {
    const struct {
        const char* name;
        int submitCode;
        std::deque<std::pair<int, std::string>> checks;
        int expectedChecks;
        int expectedWaits;
        const char* expectedResult;
        const char* expectedCode;
    } cases[] = {
        {"answer after two in-progress",
         0,
         {{3, ""}, {3, ""}, {0, "w 1"}},
         3,
         2,
         kNqxLookupSucceeded,
         "0"},
        // A failure is final: the freed slot is never checked again (it would read 20).
        {"failure, then nothing more",
         0,
         {{3, ""}, {18, ""}, {20, ""}},
         2,
         1,
         kNqxLookupFailed,
         "18"},
        {"still in progress after ten checks",
         3,
         {},
         kNqxMaxChecks,
         kNqxMaxChecks - 1,
         kNqxLookupTimeout,
         "3"},
        {"an invalid address is not checked",
         PMV_RETURN_ERROR_INVALID_URI,
         {},
         0,
         0,
         kNqxInvalidUri,
         "14"},
    };
    for (const auto& entry : cases) {
        ScriptedLookups lookups;
        lookups.submitCode = entry.submitCode;
        // The script is copied because the checks use it up and the cases are const.
        lookups.checks = entry.checks;
        // Each check after the first follows a wait for the service.
        int waits = 0;
        NqxLookup lookup(kNqxQueryTypeUrl, "a.example");
        std::optional<pl::Dictionary> answer = lookup.start(lookups);
        // This loop needs no limit of its own: check() returns a result at the latest when
        // kNqxMaxChecks is reached.
        while (!answer) {
            // The scripted checks ignore the id they are given, so this is where the id from the
            // submit is verified.
            EXPECT_EQ(lookup.queryId(), 5u);
            ++waits;
            answer = lookup.check(lookups);
        }
        const pl::Dictionary result = *answer;
        EXPECT_EQ(lookups.checkCount, entry.expectedChecks) << entry.name;
        EXPECT_EQ(waits, entry.expectedWaits) << entry.name;
        EXPECT_EQ(result.at(kNqxResultString).stringOr(""), entry.expectedResult) << entry.name;
        EXPECT_EQ(result.at(kNqxReturnCode).stringOr(""), entry.expectedCode) << entry.name;
        EXPECT_EQ(result.at(kNQXQueryType).integerOr(0), kNqxQueryTypeUrl) << entry.name;
    }
}

// Covers a signal that comes too early, one for another request, and one that is used up by the
// wait it ends.
TEST(NqxResponseSignalsTest, WakesTheWaiterOfItsRequestOnly) {
    NqxResponseSignals signals;
    signals.signal(9); // nobody expects it: dropped
    signals.expect(9);
    // The signal sent before expect() left nothing behind, so this wait runs into its timeout.
    EXPECT_FALSE(signals.waitFor(9, 10ms));
    std::thread service([&] {
        std::this_thread::sleep_for(20ms);
        // Request 8 is not expected, so this signal is dropped and must not end the wait for 9.
        signals.signal(8);
        signals.signal(9);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(signals.waitFor(9, 30s));
    // The signal comes after about 20 ms. Ending far below the 30 s timeout shows that the signal
    // woke the waiter, while 2 s leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Joined before the next wait, so that no signal can still be on its way when that wait is
    // expected to fail.
    service.join();
    EXPECT_FALSE(signals.waitFor(9, 1ms)); // one signal, one wake
    signals.forget(9);
}

// The manual clock makes the ages exact. "a" and "b" are stored at 0 s and "c" at 120 s; the
// sweeps run at 120 s and 121 s, and "c" is asked for at 241 s, when it is 121 s old.
TEST(NqxJobTableTest, ResultsAreTakenOnceAndDroppedAfterTheirLifetime) {
    auto clock = std::make_shared<ManualClock>();
    NqxJobTable table(clock);
    table.store("a", {{"k", pl::Value("1")}});
    table.store("b", {{"k", pl::Value("2")}});
    EXPECT_EQ(table.take("a"), (pl::Dictionary{{"k", pl::Value("1")}}));
    EXPECT_FALSE(table.take("a"));

    clock->advance(kNqxResultLifetime);
    // "b" is exactly 120 s old here and stays, since only a result older than the lifetime is
    // dropped.
    EXPECT_EQ(table.dropExpired(), 0u);
    table.store("c", {});
    clock->advance(1s);
    EXPECT_EQ(table.dropExpired(), 1u); // b, stored 121 s ago
    EXPECT_FALSE(table.take("b"));
    clock->advance(kNqxResultLifetime);
    EXPECT_FALSE(table.take("c")); // expired even before a sweep
    // No sweep ran after "c" expired, so the table is empty only because take() erased it while
    // returning nothing.
    EXPECT_EQ(table.size(), 0u);
}

// The listener runs on the thread that calls signal(), here the test's own, so the vector needs no
// lock and is complete when signal() returns.
TEST(NqxResponseSignalsTest, TheListenerHearsExpectedRequestsOnly) {
    NqxResponseSignals signals;
    std::vector<std::uint32_t> heard;
    signals.setListener([&](std::uint32_t requestId) { heard.push_back(requestId); });
    signals.expect(7);
    signals.signal(6);
    signals.signal(7);
    signals.forget(7);
    // Request 7 was forgotten just before, so this signal is not heard and the list keeps a single
    // 7.
    signals.signal(7);
    EXPECT_EQ(heard, (std::vector<std::uint32_t>{7}));
}

} // namespace
} // namespace tavrel
