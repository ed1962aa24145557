// The lookup facade against a recording fake of the library: set-up order, values and failure
// names; the DNS, proxy and unique-id rules; the submit validation table; the check rules; and
// the log hook's levels and logger client.

#include "foundation/logger/logger.h"
#include "livelookup/facade/tests/recording_nqx_library.h"
#include "livelookup/facade/ztk_nqx_interface.h"
#include "platform/log/capture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace tavrel {
namespace {

using testing::RecordingNQXLibrary;

// Builds the line the fake records for a number attribute; it must match the format in
// setAttributeUnsigned() exactly, because tests compare whole strings.
std::string u(std::uint32_t id, std::uint32_t value) {
    return "u" + std::to_string(id) + "=" + std::to_string(value);
}
// The same for a text attribute; an empty text gives a line ending in "=".
std::string s(std::uint32_t id, const std::string& text) {
    return "s" + std::to_string(id) + "=" + text;
}

// Spelled out here rather than taken from the facade, so that a changed list there fails the
// set-up test.
const std::string kTTLList =
    "40258402584A8C040258402584025840258402584025840258402584025840258402584025840258";

// Gives each test a log capture, a Shared and, once makeFacade() was called, a facade around a
// fake on that Shared. To start afresh within a test, replace shared_ first and call makeFacade()
// after it, since the fake keeps the Shared it was made with.
class FacadeTest : public ::testing::Test {
  protected:
    FacadeTest() : shared_(std::make_shared<RecordingNQXLibrary::Shared>()) {}

    // The new facade is constructed before the old one is destroyed, because the assignment comes
    // last.
    void makeFacade(ZTKNQXInterface::Options options = {}) {
        facade_ = std::make_unique<ZTKNQXInterface>(std::make_unique<RecordingNQXLibrary>(shared_),
                                                    std::move(options));
    }
    // The default arguments make a set-up that succeeds, so a test passes only what it wants to
    // vary.
    int prepare(const std::vector<std::string>& dns = {"192.0.2.1"},
                const pl::Value& proxy = pl::Value(), const std::string& uniqueId = "id-1",
                std::uint32_t timeout = 2000, std::uint32_t retries = 2) {
        return facade_->prepareAndStartNQXwithCacheDirectory("/tmp/cache", dns, proxy, uniqueId,
                                                             timeout, retries);
    }
    // Returns a copy made under the mutex, as the service thread may add "start" at any moment.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->calls;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->calls.clear();
    }
    // Replaces what was still queued for the id. It takes no lock, so call it before prepare()
    // starts a service thread, as the tests here do.
    void failAttribute(std::uint32_t id, std::deque<int> codes) {
        shared_->attributeCodes[id] = std::move(codes);
    }
    // Level and whole text must both match; a part of the message is not enough.
    bool logged(log::Level level, const std::string& message) const {
        const auto records = capture_.records();
        return std::any_of(records.begin(), records.end(), [&](const log::Entry& entry) {
            return entry.level == level && entry.message == message;
        });
    }
    // Looks through everything recorded since the last clearCalls(), wherever it stands in the
    // order.
    bool calledWith(const std::string& call) {
        const auto made = calls();
        return std::find(made.begin(), made.end(), call) != made.end();
    }

    // Declared first and so destroyed last: what the facade logs while it is torn down is still
    // captured.
    log::ScopedLogCapture capture_;
    std::shared_ptr<RecordingNQXLibrary::Shared> shared_;
    std::unique_ptr<ZTKNQXInterface> facade_;
};

TEST_F(FacadeTest, SetUpSetsEveryAttributeInOrderThenStartsTheServiceThread) {
    makeFacade({"lookup.example", nullptr});
    ASSERT_EQ(prepare({"192.0.2.1", "192.0.2.2"}), 0);

    // The order counts as much as the values. The unique id and the server list appear twice:
    // first with their defaults, then, after the domain, with the values for this set-up. Two DNS
    // servers leave the third slot an empty text, neither is IPv6, and the null proxy turns the
    // proxy off. The init call comes last, once all attributes are set.
    const std::vector<std::string> expected = {
        u(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL, 7),
        "g" + std::to_string(NQX2_ENUM_ATTRIBUTE_STR_INFO_NQX2_VERSION),
        u(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS, 4096),
        u(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_MAX_USERS, 40),
        s(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_CACHE_TTL_LIST, kTTLList),
        u(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_DESCRIPTION_LENGTH, 32),
        u(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMING_RESET_INTERVAL, 7200),
        u(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_FEEDBACK_INTERVAL, 3600),
        u(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_SIZE_ON_DISK, 56000000),
        s(NQX3_ENUM_ATTRIBUTE_STR_CONFIG_APP_DATA_DIRECTORY, "/tmp/cache"),
        u(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_USE_CACHE_ON_TIMEOUT, 0),
        s(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, "hkb1Unknown-kvqmac"),
        s(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST, "00"),
        s(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, "lookup.example"),
        s(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST, "00"),
        s(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, "id-1"),
        u(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_FULL_URI, 2000),
        u(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_FULL_URI_CATEGORY, 2000),
        u(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_IP, 2000),
        u(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAXIMUM_RETRIES, 2),
        u(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_ENABLE_CATEGORY_LOOKUPS, 1),
        u(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP, 1),
        s(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_1, "192.0.2.1"),
        s(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_2, "192.0.2.2"),
        s(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_3, ""),
        u(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_ENABLE_IPV6, 0),
        u(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY, 0),
        "init 4194304",
    };
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        // The service thread records "start" in its own time, so reading the calls before it runs
        // could miss that line. The predicate also holds if the thread got there first.
        shared_->changed.wait(lock, [this] { return shared_->running; });
    }
    std::vector<std::string> made = calls();
    ASSERT_EQ(made.back(), "start");
    // The expected list ends with init, so "start" is checked apart and taken off before the
    // comparison.
    made.pop_back();
    EXPECT_EQ(made, expected);
    EXPECT_TRUE(facade_->isStarted());
    EXPECT_TRUE(logged(log::Level::Info, "nqx library version: 3.1.0"));
    EXPECT_TRUE(logged(log::Level::Notice, "nqx started"));
    // The first service is still running here, so another set-up on the same facade is refused.
    EXPECT_EQ(prepare(), PMV_RETURN_ERROR_INCORRECT_STATE) << "one service per process";

    // Destroying the facade has to end the service: running is false only if start() has got past
    // its wait by the time reset() returns.
    facade_.reset();
    EXPECT_TRUE(calledWith("stop"));
    EXPECT_FALSE(shared_->running);
}

TEST_F(FacadeTest, EachFailingStepReturnsItsCodeUnderItsNameAndLeavesTheFacadeStopped) {
    struct Case {
        std::uint32_t id;
        std::string message;
    };
    const std::string attribute = "Failed to set the attribute of ";
    // Two ids share the name <max-session>, and a DNS or proxy failure is reported under the name
    // of the whole step instead of the attribute's.
    const std::vector<Case> cases = {
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL, attribute + "<logging-level>"},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS, attribute + "<max-session>"},
        {NQX3_ENUM_ATTRIBUTE_U32_CONFIG_MAX_USERS, attribute + "<max-session>"},
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_CACHE_TTL_LIST, attribute + "<TTL-list>"},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_DESCRIPTION_LENGTH,
         attribute + "<cache-description-length>"},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMING_RESET_INTERVAL,
         attribute + "<timing-reset-interval>"},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_FEEDBACK_INTERVAL,
         attribute + "<stats-feedback-interval>"},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_SIZE_ON_DISK, attribute + "<cache-on-disk>"},
        {NQX3_ENUM_ATTRIBUTE_STR_CONFIG_APP_DATA_DIRECTORY, attribute + "<app-data-directory>"},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_USE_CACHE_ON_TIMEOUT, attribute + "<use-cache-on-timeout>"},
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, attribute + "<unique-ID>"},
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST, attribute + "<server-list>"},
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, attribute + "<TLD>"},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_FULL_URI, attribute + "<uri-timeout>"},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_FULL_URI_CATEGORY,
         attribute + "<uri-category-timeout>"},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_IP, attribute + "<ip-timeout>"},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAXIMUM_RETRIES, attribute + "<max-retries>"},
        {NQX3_ENUM_ATTRIBUTE_U32_CONFIG_ENABLE_CATEGORY_LOOKUPS,
         attribute + "<ENABLE_CATEGORY_LOOKUPS>"},
        {NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP, attribute + "<USE_HTTP>"},
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_1, "Failed to configure DNS"},
        {NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY, "Failed to configure proxy"},
    };
    for (const Case& failing : cases) {
        // The id is part of the trace because the message alone does not tell the two
        // <max-session> cases apart.
        SCOPED_TRACE(failing.message + " id " + std::to_string(failing.id));
        // A new Shared for each case keeps codes and calls of the previous one out of the checks
        // below.
        shared_ = std::make_shared<RecordingNQXLibrary::Shared>();
        capture_.clear();
        // Two codes cover a step that tries its attribute again after a failure, as the server
        // list does: with just one, the second try would get 0 and the set-up would pass.
        failAttribute(failing.id, {PMV_RETURN_ERROR_INTERNAL, PMV_RETURN_ERROR_INTERNAL});
        makeFacade();
        EXPECT_EQ(prepare(), PMV_RETURN_ERROR_INTERNAL);
        // The 11 in the text is the number of PMV_RETURN_ERROR_INTERNAL, the code scripted above.
        EXPECT_TRUE(logged(log::Level::Warning,
                           "nqx failure: rc: '11'; message: '" + failing.message + "'"));
        // The library must not be initialized with only part of its attributes set.
        EXPECT_FALSE(calledWith("init 4194304"));
        EXPECT_FALSE(facade_->isStarted());
    }

    shared_ = std::make_shared<RecordingNQXLibrary::Shared>();
    // All attributes succeed this time and only init fails, which must leave the service thread
    // unstarted.
    shared_->initCode = PMV_RETURN_ERROR_NO_SPACE;
    makeFacade();
    EXPECT_EQ(prepare(), PMV_RETURN_ERROR_NO_SPACE);
    EXPECT_TRUE(logged(log::Level::Warning, "nqx failure: rc: '" +
                                                std::to_string(PMV_RETURN_ERROR_NO_SPACE) +
                                                "'; message: 'Failed to initialize nqx library'"));
    EXPECT_FALSE(facade_->isStarted());
    EXPECT_FALSE(calledWith("start"));
}

TEST_F(FacadeTest, AFailedVersionReadIsLoggedAndTheSetUpGoesOn) {
    // On a failure the fake leaves buffer and length untouched, so the log line has nothing but
    // the code to report, and the return value has to stay 0.
    failAttribute(NQX2_ENUM_ATTRIBUTE_STR_INFO_NQX2_VERSION, {PMV_RETURN_ERROR_NO_SPACE});
    makeFacade();
    EXPECT_EQ(prepare(), 0);
    EXPECT_TRUE(logged(log::Level::Info, "failed to read nqx library version, error: " +
                                             std::to_string(PMV_RETURN_ERROR_NO_SPACE)));
}

TEST_F(FacadeTest, TheServerListIsTriedOnceMoreBeforeItFails) {
    const std::uint32_t list = NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST;
    // The 0 goes to the early default, the failure to the second setting of the list; the retry
    // then finds the queue empty and gets 0, so the set-up succeeds with a warning.
    failAttribute(list, {0, PMV_RETURN_ERROR_INTERNAL});
    makeFacade();
    EXPECT_EQ(prepare(), 0);
    EXPECT_TRUE(logged(log::Level::Warning,
                       "Failed to set <server-list> (may have been empty) try default: 00"));
    // Stops the first service now; makeFacade() alone would construct the next facade while this
    // one was still running.
    facade_.reset();

    shared_ = std::make_shared<RecordingNQXLibrary::Shared>();
    // Now the retry fails as well, with a different code, which shows that the retry's code is
    // returned and not the first one.
    failAttribute(list, {0, PMV_RETURN_ERROR_INTERNAL, PMV_RETURN_ERROR_NO_SPACE});
    makeFacade();
    EXPECT_EQ(prepare(), PMV_RETURN_ERROR_NO_SPACE);
    EXPECT_TRUE(logged(log::Level::Warning,
                       "nqx failure: rc: '" + std::to_string(PMV_RETURN_ERROR_NO_SPACE) +
                           "'; message: 'Failed to set the attribute of <server-list>'"));
}

TEST_F(FacadeTest, AnEmptyOrRefusedUniqueIdFailsTheSetUpAndKeepsTheDefault) {
    makeFacade();
    EXPECT_EQ(prepare({"192.0.2.1"}, pl::Value(), ""), 1);
    // The refused id stands between the colon and the comma, so an empty one leaves nothing there.
    EXPECT_TRUE(logged(log::Level::Warning,
                       "Failed to set the attribute of <unique-ID>: , trying default: "
                       "hkb1Unknown-kvqmac"));
    EXPECT_TRUE(logged(log::Level::Warning,
                       "nqx failure: rc: '1'; message: 'Failed to set the attribute of "
                       "<unique-ID>'"));
    EXPECT_FALSE(facade_->isStarted());

    shared_ = std::make_shared<RecordingNQXLibrary::Shared>();
    // The 0 is for the default id set early on and the second code for "x". Any later try would
    // get 0, so the returned code can only be the one from refusing "x".
    failAttribute(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, {0, PMV_RETURN_ERROR_NO_SPACE});
    makeFacade();
    EXPECT_EQ(prepare({"192.0.2.1"}, pl::Value(), "x"), PMV_RETURN_ERROR_NO_SPACE);
}

TEST_F(FacadeTest, TimeoutsAndRetriesOutsideTheirRangesFallBackToTheDefaults) {
    struct Case {
        std::uint32_t timeout;
        std::uint32_t retries;
        std::uint32_t timeoutSet;
        std::uint32_t retriesSet;
    };
    // Both ends of the time-out range, 10 and 60000, are kept, while 5 and 70000 become 1000.
    // Retries of 0 and 10 are kept and 11 becomes 2. Each value is judged by itself: 70000 with 10
    // resets the time-out alone.
    for (const Case& range : {Case{5, 11, 1000, 2}, Case{70000, 10, 1000, 10}, Case{10, 0, 10, 0},
                              Case{60000, 2, 60000, 2}}) {
        SCOPED_TRACE(std::to_string(range.timeout) + "/" + std::to_string(range.retries));
        shared_ = std::make_shared<RecordingNQXLibrary::Shared>();
        capture_.clear();
        makeFacade();
        ASSERT_EQ(prepare({"192.0.2.1"}, pl::Value(), "id", range.timeout, range.retries), 0);
        // One time-out argument feeds three attributes, and all must get the corrected value.
        for (const std::uint32_t id :
             {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_FULL_URI,
              NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_FULL_URI_CATEGORY,
              NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_IP}) {
            EXPECT_TRUE(calledWith(u(id, range.timeoutSet)));
        }
        EXPECT_TRUE(
            calledWith(u(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAXIMUM_RETRIES, range.retriesSet)));
        // Compares two booleans, so the test also fails if the message is logged for a value that
        // was kept.
        EXPECT_EQ(logged(log::Level::Info, "nqxTimeout: " + std::to_string(range.timeout) +
                                               " is out of valid range, reset to default: 1000"),
                  range.timeout != range.timeoutSet);
        EXPECT_EQ(logged(log::Level::Info, "nqxRetries: " + std::to_string(range.retries) +
                                               " is out of valid range, reset to default: 2"),
                  range.retries != range.retriesSet);
        // Ends this round's service before the next round replaces shared_ and prepares another
        // facade.
        facade_.reset();
    }
}

TEST_F(FacadeTest, DnsServersFillThreeSlotsAndAnIPv6ServerTurnsIPv6On) {
    makeFacade();
    // Counts on the three DNS attribute ids following each other: index 2 must give the id of the
    // third slot.
    const auto slot = [](int index, const std::string& address) {
        return s(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_1 + index, address);
    };

    // No set-up is needed first: a refresh writes its attributes on a facade that was never
    // started. With an empty list it returns 0 and writes nothing.
    EXPECT_EQ(facade_->refreshDns({}), 0);
    EXPECT_TRUE(calls().empty()) << "an empty list keeps the engine's servers";
    EXPECT_TRUE(logged(log::Level::Warning, "no DNS addresses found"));

    // The unused third slot is written as an empty text, so a server from an earlier list cannot
    // linger there. One IPv6 address among the servers is enough to set the flag to 1.
    EXPECT_EQ(facade_->refreshDns({"192.0.2.1", "2001:db8::53"}), 0);
    EXPECT_EQ(calls(),
              (std::vector<std::string>{slot(0, "192.0.2.1"), slot(1, "2001:db8::53"), slot(2, ""),
                                        u(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_ENABLE_IPV6, 1)}));
    EXPECT_TRUE(logged(log::Level::Debug, "dns updated"));

    clearCalls();
    // Only three slots exist, so the fourth server is dropped without an error. With no IPv6
    // address left, the flag goes back to 0.
    EXPECT_EQ(facade_->refreshDns({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           slot(0, "192.0.2.1"), slot(1, "192.0.2.2"), slot(2, "192.0.2.3"),
                           u(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_ENABLE_IPV6, 0)}));

    clearCalls();
    failAttribute(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_2, {PMV_RETURN_ERROR_INTERNAL});
    // The failure in the second slot ends the refresh at once: neither the third slot nor the IPv6
    // flag is written.
    EXPECT_EQ(facade_->refreshDns({"192.0.2.1", "192.0.2.2"}), PMV_RETURN_ERROR_INTERNAL);
    EXPECT_EQ(calls(), (std::vector<std::string>{slot(0, "192.0.2.1"), slot(1, "192.0.2.2")}))
        << "the first failure leaves the later slots as they were";
    EXPECT_TRUE(logged(log::Level::Warning, "nqx failure: rc: '11'; message: 'Failed to set the "
                                            "attribute of <local-DNS[1-3]>'"));
}

TEST_F(FacadeTest, AnEnabledProxyIsHostAndPortAndAnythingElseTurnsTheProxyOff) {
    makeFacade();
    const std::uint32_t address = NQX3_ENUM_ATTRIBUTE_STR_CONFIG_USE_HTTP_PROXY_ADDRESS;
    const std::uint32_t use = NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY;
    const std::uint32_t autoDetect = NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY_AUTO_DETECT;
    struct Case {
        pl::Value proxy;
        std::vector<std::string> calls;
    };
    // The enabling value may be a number or a boolean. Without a port the address is the bare
    // host, with no colon. A disabled or missing proxy writes the use flag only, so the address
    // attribute stays as it was.
    const std::vector<Case> cases = {
        {pl::Dictionary{{"HTTPEnable", 1}, {"HTTPProxy", "proxy.test"}, {"HTTPPort", 3128}},
         {s(address, "proxy.test:3128"), u(use, 1), u(autoDetect, 0)}},
        {pl::Dictionary{{"HTTPEnable", true}, {"HTTPProxy", "proxy.test"}},
         {s(address, "proxy.test"), u(use, 1), u(autoDetect, 0)}},
        {pl::Dictionary{{"HTTPEnable", 0}, {"HTTPProxy", "proxy.test"}}, {u(use, 0)}},
        {pl::Value(), {u(use, 0)}},
    };
    for (const Case& proxy : cases) {
        clearCalls();
        EXPECT_EQ(facade_->refreshProxy(proxy.proxy), 0);
        EXPECT_EQ(calls(), proxy.calls);
    }

    const pl::Value enabled =
        pl::Dictionary{{"HTTPEnable", 1}, {"HTTPProxy", "proxy.test"}, {"HTTPPort", 3128}};
    // Both flags fail, each once. Both warnings are expected, so a refused use flag must not keep
    // the auto-detect flag from being tried.
    failAttribute(use, {PMV_RETURN_ERROR_INTERNAL});
    failAttribute(autoDetect, {PMV_RETURN_ERROR_INTERNAL});
    EXPECT_EQ(facade_->refreshProxy(enabled), 0) << "after the address, failures only log";
    EXPECT_TRUE(logged(log::Level::Warning,
                       "Failed to set nqx proxy setting 'use_http_proxy=1' after the proxy "
                       "address was set succesfully"));
    EXPECT_TRUE(logged(log::Level::Warning,
                       "Failed to set nqx proxy setting 'proxy_auto_detect=0' after the proxy "
                       "address was set succesfully"));
    clearCalls();
    // If the address itself is refused, its code is returned and neither flag is touched, so the
    // proxy is not switched on with an address that was not taken.
    failAttribute(address, {PMV_RETURN_ERROR_NO_SPACE});
    EXPECT_EQ(facade_->refreshProxy(enabled), PMV_RETURN_ERROR_NO_SPACE);
    EXPECT_EQ(calls(), std::vector<std::string>{s(address, "proxy.test:3128")});
}

TEST_F(FacadeTest, UpdatingTheUniqueIdFallsBackToTheDefaultAndReturnsTheFirstCode) {
    makeFacade();
    const std::uint32_t id = NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID;
    // An empty id is refused before the library is called, so the id in use stays.
    EXPECT_EQ(facade_->updateUniqueId(""), PMV_RETURN_INVALID_VALUE);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(facade_->updateUniqueId("id-2"), 0);
    EXPECT_EQ(calls(), std::vector<std::string>{s(id, "id-2")});
    clearCalls();
    // A single code: "id-3" is refused and the default that follows is accepted. The caller still
    // gets the first code and so learns that its id was not taken.
    failAttribute(id, {PMV_RETURN_ERROR_INTERNAL});
    EXPECT_EQ(facade_->updateUniqueId("id-3"), PMV_RETURN_ERROR_INTERNAL);
    EXPECT_EQ(calls(), (std::vector<std::string>{s(id, "id-3"), s(id, "hkb1Unknown-kvqmac")}));
}

TEST_F(FacadeTest, SubmitValidatesAndSplitsAddressesBeforeTheLibrarySeesThem) {
    makeFacade();
    // The two sides of the limit: 254 characters is the longest host accepted, 255 the shortest
    // refused.
    const std::string host254(254, 'a');
    const std::string host255(255, 'a');
    // One submit: isUrl picks the URL or the IP request, and call is the one line the fake should
    // record, which shows how the address was split.
    struct Case {
        bool isUrl;
        std::string address;
        int code;
        std::string call;    // empty: the library is not called
        std::string warning; // empty: none expected
    };
    const std::string notIp = "' doesn't appear to be one.";
    const std::vector<Case> cases = {
        {false, "192.0.2.10", 0, "ip 192.0.2.10", ""},
        {false, "255.255.255.255", 0, "ip 255.255.255.255", ""},
        {false, "1..3.4", 0, "ip 1..3.4", ""},
        {false, "1.2.3.256", 14, "", "Expected an IP address, '1.2.3.256" + notIp},
        {false, "1.2.3", 14, "", "Expected an IP address, '1.2.3" + notIp},
        {false, "1.2.3.4.5", 14, "", "Expected an IP address, '1.2.3.4.5" + notIp},
        {false, "1.2.b.4", 14, "", "Expected an IP address, '1.2.b.4" + notIp},
        {false, "00000000001.2.3.4", 0, "ip 00000000001.2.3.4", ""},
        {false, "99999999999.2.3.4", 14, "", "Expected an IP address, '99999999999.2.3.4" + notIp},
        {false, "1.2.3.4:80", 14, "", "host part is missing from '1.2.3.4:80'"},
        {false, "http://1.2.3.4:80/", 0, "ip 1.2.3.4", ""},
        {true, "example.com", 0, "url example.com", ""},
        {true, "example.com/a/b", 0, "url example.com /a/b", ""},
        {true, "http://example.com/a", 0, "url example.com /a", ""},
        {true, "example.com:8080", 14, "", "host part is missing from 'example.com:8080'"},
        {true, "/only/a/path", 14, "", "host part is missing from '/only/a/path'"},
        {true, "http:///a", 14, "", "host part is missing from 'http:///a'"},
        {true, host254, 0, "url " + host254, ""},
        {true, host255, 14, "", "hostname is too long; needs to be less than 255 characters."},
        {true, host255 + "/a", 14, "",
         "hostname is too long; needs to be less than 255 characters."},
        {true, "ex\xc3\xa4mple.com", 14, "", "Invalid (non-ascii) url: ex\xc3\xa4mple.com"},
        {false, "1.2.3.\x80", 14, "", "Invalid (non-ascii) url: 1.2.3.\x80"},
    };
    for (const Case& submit : cases) {
        SCOPED_TRACE(submit.address);
        clearCalls();
        capture_.clear();
        std::uint32_t queryId = 0;
        EXPECT_EQ(facade_->submitQuery(submit.isUrl, &submit.address, &queryId), submit.code);
        // Comparing the whole list also proves that a refused address never reaches the library,
        // and an accepted one does so exactly once.
        EXPECT_EQ(calls(), submit.call.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{submit.call});
        if (submit.code == 0) {
            // 7 is the fake's fixed request id, so the library's id is passed through as the query
            // id.
            EXPECT_EQ(queryId, 7u);
        }
        if (!submit.warning.empty()) {
            EXPECT_TRUE(logged(log::Level::Warning, submit.warning));
        }
    }

    clearCalls();
    std::uint32_t queryId = 0;
    const std::string address = "192.0.2.10";
    // Each null argument is refused separately, with its own warning, and neither case makes a
    // library call.
    EXPECT_EQ(facade_->submitQuery(false, nullptr, &queryId), PMV_RETURN_INVALID_VALUE);
    EXPECT_TRUE(logged(log::Level::Warning, "null urlToLookup"));
    EXPECT_EQ(facade_->submitQuery(false, &address, nullptr), PMV_RETURN_INVALID_VALUE);
    EXPECT_TRUE(logged(log::Level::Warning, "null queryId"));
    EXPECT_TRUE(calls().empty());

    // The address is valid here, so the code can only come from the library's request call.
    shared_->requestCode = PMV_RETURN_ERROR_NO_SPACE;
    EXPECT_EQ(facade_->submitQuery(false, &address, &queryId), PMV_RETURN_ERROR_NO_SPACE)
        << "the library's own code comes back";
}

TEST_F(FacadeTest, ACheckWithAnAnswerIsASuccessWhateverItsCode) {
    makeFacade();
    struct Case {
        int checkCode;
        // Built with an explicit size where a NUL belongs to the answer, since a plain literal
        // would stop before it.
        std::string answer; // the bytes the library hands back
        int code;
        std::string result;
    };
    const std::string long64(64, 'w');
    // Whether there is an answer depends on the returned length, not the code. A lone NUL has
    // length 1, so it is a success with an empty result, while length 0 passes the code on and
    // leaves the result alone. A closing NUL is left out of the result, and "x" shows that it may
    // be absent. Of the 68 bytes in the long answer the fake hands back 65, of which 64 become the
    // result.
    const std::vector<Case> cases = {
        {0, std::string("w\0", 2), 0, "w"},
        {PMV_RETURN_IN_PROGRESS, std::string("d|saved\0", 8), 0, "d|saved"},
        {PMV_RETURN_EXPIRED_VALUE, "x", 0, "x"},
        {0, std::string(1, '\0'), 0, ""},
        {0, long64 + "tail", 0, long64},
        {PMV_RETURN_IN_PROGRESS, "", PMV_RETURN_IN_PROGRESS, "untouched"},
        {PMV_RETURN_ERROR_TIMED_OUT, "", PMV_RETURN_ERROR_TIMED_OUT, "untouched"},
    };
    for (const Case& check : cases) {
        SCOPED_TRACE(check.answer);
        shared_->checkCode = check.checkCode;
        shared_->checkAnswer = check.answer;
        clearCalls();
        std::string result = "untouched";
        EXPECT_EQ(facade_->checkQueryResultFor(9, &result), check.code);
        EXPECT_EQ(result, check.result);
        // The line reads query id 9, flags 1 and a buffer of 65 bytes, one more than the longest
        // result.
        EXPECT_EQ(calls(), std::vector<std::string>{"check 9 1 65"});
    }
    EXPECT_EQ(facade_->checkQueryResultFor(9, nullptr), PMV_RETURN_INVALID_VALUE);
    EXPECT_TRUE(logged(log::Level::Warning, "null queryResult"));
}

TEST(FacadeLogHook, LibraryLevelsMapToLogLevelsOnTheCallingThreadsClient) {
    log::ScopedLogCapture capture;
    // The hook runs on a thread with a logger client of its own; the identity check below fails if
    // the lines were logged under another thread's client.
    std::thread service([] {
        tavrellogger_open("HookThread", "com.tavrel.test");
        // Levels 1 and 2 both become errors, 3 a warning and 4 an info line. Levels 0 and 5 to 7
        // must leave no record.
        for (std::uint32_t level = 0; level <= 7; ++level) {
            ZTKNQXTranslateLog(level, ("line " + std::to_string(level)).c_str());
        }
        // Level 1 would be logged as an error, so a missing record shows that the empty or null
        // text was the reason.
        ZTKNQXTranslateLog(1, "");
        ZTKNQXTranslateLog(1, nullptr);
        tavrellogger_close();
    });
    // Joined before the records are read, so that all lines are in and the order is final.
    service.join();
    std::vector<std::pair<log::Level, std::string>> seen;
    for (const log::Entry& entry : capture.records()) {
        EXPECT_EQ(entry.identity, "HookThread");
        seen.emplace_back(entry.level, entry.message);
    }
    // Equality on the whole list checks three things at once: the mapping, the order, and that
    // nothing else was logged.
    EXPECT_EQ(seen,
              (std::vector<std::pair<log::Level, std::string>>{{log::Level::Error, "line 1"},
                                                               {log::Level::Error, "line 2"},
                                                               {log::Level::Warning, "line 3"},
                                                               {log::Level::Info, "line 4"}}));
}

} // namespace
} // namespace tavrel
