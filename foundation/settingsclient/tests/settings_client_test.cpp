/*
 * Tests the settings client from its protocol table up to a live service. The tests of the table
 * and of the factories need no server; the others talk to a fake settings server in the same
 * process, or to a name that nobody has registered, to tell a stored zero from no answer at all.
 * Each fixture gets its own service name, so tests do not meet each other's servers. Tests that
 * expect asynchronous answers or notifications create a run loop before the client and must run
 * that loop to receive them.
 */
#include "foundation/settingsclient/settings_client.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "foundation/settingsclient/tests/fake_settings_server.h"
#include "platform/log/capture.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

using tavrel::KVQGlobalSettingsProtocol;

namespace {

using namespace std::chrono_literals;
using tavrel::KVQGlobalSettingsClient;
using tavrel::KVQGlobalSettingsClientDelegate;
using tavrel::RunLoop;
using tavrel::ipc::ArgumentKind;
using tavrel::ipc::Delivery;
using tavrel::ipc::ResultKind;
using tavrel::log::ScopedLogCapture;
using tavrel::settingsclient_testing::FakeSettingsServer;

// An upper limit for waiting on a condition, not a fixed delay; only a failing test should take
// this long.
constexpr auto kPatience = 20s;

// The process id keeps test processes running side by side apart, and the counter separates names
// within one process. In process 812 the first call with the stem "a" gives "a.812.0" and the next
// "a.812.1".
std::string uniqueName(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

// Records each client that reports a restart, so that a test can check both who called and how
// often.
class CountingDelegate final : public KVQGlobalSettingsClientDelegate {
  public:
    void globalSettingsServerDidRestart(KVQGlobalSettingsClient& client) override {
        told.push_back(&client);
        // Looks at the connection from inside the callback, the only moment that shows whether the
        // client dropped it before telling. The flag stays true once set, so a later good call
        // cannot hide an earlier bad one.
        connectionKeptWhenTold = connectionKeptWhenTold || client.connection() != nullptr;
    }
    std::vector<KVQGlobalSettingsClient*> told;
    bool connectionKeptWhenTold = false;
};

// Overrides nothing and so inherits the empty callback; a client with this delegate must still
// drop its connection on a restart.
class SilentDelegate final : public KVQGlobalSettingsClientDelegate {};

class SettingsClientTest : public ::testing::Test {
  protected:
    // The static is built by the first fixture and kept until the process ends, so the root is in
    // place before any test body of this fixture makes a client.
    SettingsClientTest() {
        // One root for the whole process: the default distributed centre keeps the socket it
        // made in the root of its first observer.
        static const tavrel::testing::ScopedRoot root;
    }

    std::string service = uniqueName("com.tavrel.test.settings");
};

TEST(SettingsProtocol, DeclaresEveryMethodWithItsDeliveryAndArguments) {
    // The expected table is written out by hand rather than taken from the descriptor, so an
    // accidental change of a selector, delivery or result shows up as a difference.
    const struct {
        const char* selector;
        Delivery delivery;
        ResultKind result;
    } methods[] = {
        {"registerDefaults:", Delivery::OneWay, ResultKind::None},
        {"restoreDefaultsForKeys:sender:", Delivery::OneWay, ResultKind::None},
        {"dictionaryRepresentation", Delivery::TwoWay, ResultKind::ByCopy},
        {"versionDictionary", Delivery::TwoWay, ResultKind::ByCopy},
        {"warehouseTagString", Delivery::TwoWay, ResultKind::ByCopy},
        {"objectForKey:", Delivery::TwoWay, ResultKind::ByCopy},
        {"stringForKey:", Delivery::TwoWay, ResultKind::ByCopy},
        {"arrayForKey:", Delivery::TwoWay, ResultKind::ByCopy},
        {"dictionaryForKey:", Delivery::TwoWay, ResultKind::ByCopy},
        {"dataForKey:", Delivery::TwoWay, ResultKind::ByCopy},
        {"integerForKey:", Delivery::TwoWay, ResultKind::ByCopy},
        {"floatForKey:", Delivery::TwoWay, ResultKind::ByCopy},
        {"doubleForKey:", Delivery::TwoWay, ResultKind::ByCopy},
        {"boolForKey:", Delivery::TwoWay, ResultKind::ByCopy},
        {"setObject:forKey:sender:", Delivery::OneWay, ResultKind::None},
        {"setInteger:forKey:sender:", Delivery::OneWay, ResultKind::None},
        {"setFloat:forKey:sender:", Delivery::OneWay, ResultKind::None},
        {"setDouble:forKey:sender:", Delivery::OneWay, ResultKind::None},
        {"setBool:forKey:sender:", Delivery::OneWay, ResultKind::None},
        {"removeObjectForKey:sender:", Delivery::OneWay, ResultKind::None},
    };
    const tavrel::ipc::Protocol& protocol = KVQGlobalSettingsProtocol();
    EXPECT_EQ(protocol.name(), "KVQGlobalSettingsProtocol");
    // Compares addresses: the registry must hold the very object that the accessor returns, not an
    // equal copy.
    EXPECT_EQ(tavrel::ipc::protocolNamed("KVQGlobalSettingsProtocol"), &protocol);
    // Equal sizes, together with the lookup of each row below, show that the protocol declares
    // nothing beyond this table.
    ASSERT_EQ(protocol.methods().size(), std::size(methods));
    for (const auto& expected : methods) {
        SCOPED_TRACE(expected.selector);
        const tavrel::ipc::Method* method = protocol.method(expected.selector);
        // Stops the test here on a missing method, since the next lines dereference the pointer.
        ASSERT_NE(method, nullptr);
        EXPECT_EQ(method->delivery, expected.delivery);
        EXPECT_EQ(method->result, expected.result);
        for (const ArgumentKind kind : method->arguments) {
            EXPECT_EQ(kind, ArgumentKind::ByCopy);
        }
    }
}

TEST_F(SettingsClientTest, FactoriesBindTheirServiceAndStartUpNotification) {
    using Factory = std::function<std::shared_ptr<KVQGlobalSettingsClient>(
        std::weak_ptr<KVQGlobalSettingsClientDelegate>)>;
    // The names are spelled out instead of using the header's constants, so that a changed
    // constant fails the test. The notification name cannot be derived from the service name:
    // com.tavrel.DeviceControl announces itself as com.tavrel.DeviceControlPreferences.didStart,
    // and com.tavrel.AppControl as com.tavrel.AppPreferences.didStart.
    const struct {
        Factory factory;
        const char* service;
        const char* startUp;
    } cases[] = {
        {KVQGlobalSettingsClient::commonSettingsClientWithDelegate, "com.tavrel.CommonPreferences",
         "com.tavrel.CommonPreferences.didStart"},
        {KVQGlobalSettingsClient::updateSettingsClientWithDelegate, "com.tavrel.UpdatePreferences",
         "com.tavrel.UpdatePreferences.didStart"},
        {KVQGlobalSettingsClient::deviceControlSettingsClientWithDelegateWithDelegate,
         "com.tavrel.DeviceControl", "com.tavrel.DeviceControlPreferences.didStart"},
        {KVQGlobalSettingsClient::appControlSettingsClientWithDelegate, "com.tavrel.AppControl",
         "com.tavrel.AppPreferences.didStart"},
    };
    // The clients hold their delegate weakly, so this local must stay alive for the lock() in the
    // loop to find it.
    auto delegate = std::make_shared<CountingDelegate>();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.service);
        const auto client = test.factory(delegate);
        EXPECT_TRUE(client->isConfigured());
        EXPECT_EQ(client->remoteServerName(), test.service);
        EXPECT_EQ(client->serverDidStartNotificationName(), test.startUp);
        EXPECT_EQ(client->protocolName(), "KVQGlobalSettingsProtocol");
        EXPECT_EQ(client->delegate().lock(), delegate);
    }
}

TEST_F(SettingsClientTest, DeprecatedFactoriesLogOnceEachCallAndHearNoRestart) {
    using Factory = std::function<std::shared_ptr<KVQGlobalSettingsClient>()>;
    const struct {
        Factory factory;
        const char* service;
        const char* line;
    } cases[] = {
        {KVQGlobalSettingsClient::createUpdateSettingsClient, "com.tavrel.UpdatePreferences",
         "+[KVQGlobalSettingsClient createUpdateSettingsClient] is deprecated. Use "
         "updateSettingsClientWithDelegate:(id<KVQGlobalSettingsClientDelegate>)delegate "
         "instead"},
        {KVQGlobalSettingsClient::createCommonSettingsClient, "com.tavrel.CommonPreferences",
         "+[KVQGlobalSettingsClient createCommonSettingsClient] is deprecated. Use "
         "commonSettingsClientWithDelegate:(id<KVQGlobalSettingsClientDelegate>)delegate "
         "instead"},
        {KVQGlobalSettingsClient::createDeviceControlSettingsClient, "com.tavrel.DeviceControl",
         "+[KVQGlobalSettingsClient createDeviceControlSettingsClient] is deprecated. Use "
         "deviceControlSettingsClientWithDelegate:(id<KVQGlobalSettingsClientDelegate>)delegate "
         "instead"},
        {KVQGlobalSettingsClient::createAppControlSettingsClient, "com.tavrel.AppControl",
         "+[KVQGlobalSettingsClient createAppControlSettingsClient] is deprecated. Use "
         "appControlSettingsClientWithDelegate:(id<KVQGlobalSettingsClientDelegate>)delegate "
         "instead"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.service);
        // Made anew for each case, so that the comparison below sees just the lines of this
        // factory.
        ScopedLogCapture capture;
        const auto first = test.factory();
        // The second call shows that the message is logged on each call and not just once per
        // process.
        const auto second = test.factory();
        // Compares the whole capture, so an extra line fails the test as well as a missing or
        // altered one.
        EXPECT_EQ(capture.messages(), (std::vector<std::string>{test.line, test.line}));
        EXPECT_EQ(first->remoteServerName(), test.service);
        // Without a notification name the client has nothing to listen for, which is why it hears
        // no restart.
        EXPECT_EQ(first->serverDidStartNotificationName(), std::nullopt);
        EXPECT_EQ(first->delegate().lock(), nullptr);
    }
}

TEST_F(SettingsClientTest, TypedWritesAndReadsReachTheService) {
    FakeSettingsServer server(service, {});
    ASSERT_EQ(server.error(), "");
    KVQGlobalSettingsClient client(service);

    // The writes are one-way and report nothing, so the reads further down are the proof that they
    // arrived. This relies on the service handling the writes before the reads that follow them on
    // the same client.
    client.setBoolForKeySender(true, "Enabled", "com.tavrel.component.gui");
    client.setIntegerForKeySender(-42, "Count", "com.tavrel.component.gui");
    // 1.5 here and 2.25 below have exact binary forms, so they survive the trip as real values and
    // can be compared with plain equality.
    client.setFloatForKeySender(1.5f, "Ratio", "com.tavrel.component.gui");
    client.setDoubleForKeySender(2.25, "Interval", "com.tavrel.component.gui");
    client.setObjectForKeySender("1.2.3", "OrvexVersion", "com.tavrel.component.server");
    client.setObjectForKeySender(pl::Array{"a", "b"}, "Sites", "com.tavrel.component.gui");
    client.setObjectForKeySender(pl::Data{1, 2}, "Blob", "com.tavrel.component.gui");
    client.setObjectForKeySender(pl::Dictionary{{"k", 1}}, "Table", "com.tavrel.component.gui");

    EXPECT_TRUE(client.boolForKey("Enabled"));
    EXPECT_EQ(client.integerForKey("Count"), -42);
    EXPECT_EQ(client.floatForKey("Ratio"), 1.5f);
    EXPECT_EQ(client.doubleForKey("Interval"), 2.25);
    EXPECT_EQ(client.stringForKey("OrvexVersion"), "1.2.3");
    EXPECT_EQ(client.arrayForKey("Sites"), (pl::Array{"a", "b"}));
    EXPECT_EQ(client.dataForKey("Blob"), (pl::Data{1, 2}));
    EXPECT_EQ(client.dictionaryForKey("Table"), (pl::Dictionary{{"k", 1}}));
    // The sender is that of the latest write, "Table". The earlier write of "OrvexVersion" came
    // from com.tavrel.component.server and has been overwritten since.
    EXPECT_EQ(server.settings().lastSender(), "com.tavrel.component.gui");

    client.removeObjectForKeySender("OrvexVersion", "com.tavrel.component.gui");
    // For a removed key the untyped read gives a null value, while the string read gives nullopt.
    EXPECT_EQ(client.objectForKey("OrvexVersion"), pl::Value());
    EXPECT_EQ(client.stringForKey("OrvexVersion"), std::nullopt);
    EXPECT_EQ(client.dictionaryRepresentation(), server.settings().values());
}

TEST_F(SettingsClientTest, AbsentServiceAnswersZeroButNoAnswerWhenAsked) {
    // No server is started for this name, so each call below finds the service absent.
    KVQGlobalSettingsClient client(service);
    ScopedLogCapture capture;

    EXPECT_FALSE(client.boolForKey("Enabled"));
    EXPECT_EQ(client.integerForKey("Count"), 0);
    EXPECT_EQ(client.floatForKey("Ratio"), 0.0f);
    EXPECT_EQ(client.doubleForKey("Interval"), 0.0);
    EXPECT_EQ(client.stringForKey("Name"), std::nullopt);
    EXPECT_EQ(client.warehouseTagString(), std::nullopt);
    // A write to an absent service is lost; it is made here to show that it neither raises nor
    // logs.
    client.setBoolForKeySender(true, "Enabled", "com.tavrel.component.gui");

    // The same keys as above, but now absence is visible: where boolForKey answered false, this
    // read gives nullopt.
    EXPECT_EQ(client.boolForKeyIfAnswered("Enabled"), std::nullopt);
    EXPECT_EQ(client.integerForKeyIfAnswered("Count"), std::nullopt);
    EXPECT_EQ(client.floatForKeyIfAnswered("Ratio"), std::nullopt);
    EXPECT_EQ(client.doubleForKeyIfAnswered("Interval"), std::nullopt);
    EXPECT_EQ(client.objectForKeyIfAnswered("Name"), std::nullopt);
    // Covers all the calls since the capture began: an absent service is an ordinary state and
    // must leave no log line.
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(SettingsClientTest, AnsweredZeroIsAnAnswer) {
    FakeSettingsServer server(service, {{"Enabled", false}, {"Count", 0}});
    ASSERT_EQ(server.error(), "");
    KVQGlobalSettingsClient client(service);

    // An optional holding false equals false, but nullopt does not, so this fails if the answer is
    // taken for a missing one.
    EXPECT_EQ(client.boolForKeyIfAnswered("Enabled"), false);
    EXPECT_EQ(client.integerForKeyIfAnswered("Count"), 0);
    // The service did answer, though with nil, since the key is not stored. The result is
    // therefore a filled optional holding 0.0 and not nullopt.
    EXPECT_EQ(client.doubleForKeyIfAnswered("Missing"), 0.0);
    // Here the optional is filled with a null value, unlike the nullopt that the absent service
    // gives for the same read.
    EXPECT_EQ(client.objectForKeyIfAnswered("Missing"), pl::Value());
}

// Reads sent without waiting answer later on the loop, as the waiting reads would; with the
// service absent nothing goes out and nothing is answered.
TEST_F(SettingsClientTest, ReadsSentWithoutWaitingAnswerLaterOnTheLoop) {
    // Has to exist before the client sends anything, because the answers are delivered on this
    // thread's run loop.
    RunLoop loop;
    FakeSettingsServer server(
        service, {{"Enabled", true}, {"Sites", pl::Array{"a", "b"}}, {"Name", "alice"}});
    ASSERT_EQ(server.error(), "");
    KVQGlobalSettingsClient client(service);
    // The callbacks below write into these vectors by reference, so the vectors must outlive the
    // outstanding calls; the wait further down collects every answer before the test goes on.
    std::vector<std::optional<bool>> bools;
    std::vector<std::optional<std::optional<pl::Array>>> arrays;
    std::vector<std::optional<std::optional<std::string>>> strings;
    for (const char* key : {"Enabled", "Missing"}) {
        ASSERT_TRUE(client.boolForKeyAsync(key, [&](auto answer) { bools.push_back(answer); }));
    }
    for (const char* key : {"Sites", "Missing"}) {
        ASSERT_TRUE(client.arrayForKeyAsync(key, [&](auto answer) { arrays.push_back(answer); }));
    }
    // "Enabled" is stored as a boolean, which adds a third case to present and missing: a value of
    // the wrong type.
    for (const char* key : {"Name", "Missing", "Enabled"}) {
        ASSERT_TRUE(client.stringForKeyAsync(key, [&](auto answer) { strings.push_back(answer); }));
    }
    std::vector<std::optional<pl::Value>> objects;
    for (const char* key : {"Sites", "Missing"}) {
        ASSERT_TRUE(client.objectForKeyAsync(key, [&](auto answer) { objects.push_back(answer); }));
    }
    // The loop has not run since the calls were sent, so an answer already present here would mean
    // that a callback ran inside its own call.
    EXPECT_TRUE(bools.empty() && arrays.empty() && strings.empty() && objects.empty())
        << "answered inside the call";
    ASSERT_TRUE(loop.runUntil(
        [&] {
            return bools.size() == 2 && arrays.size() == 2 && strings.size() == 3 &&
                   objects.size() == 2;
        },
        kPatience));
    // The order of the entries counts too: answers are expected in the order of the calls, true
    // for "Enabled" and then false for "Missing".
    EXPECT_EQ(bools, (std::vector<std::optional<bool>>{true, false}));
    // The outer optional tells that the call was answered and the inner one carries the array or
    // nil. "Missing" thus gives a filled outer optional around an empty inner one, while a failed
    // call would leave the outer one empty.
    EXPECT_EQ(arrays, (std::vector<std::optional<std::optional<pl::Array>>>{
                          pl::Array{"a", "b"}, std::optional<pl::Array>()}));
    // A value that is not a string is nil to the string read, as to the waiting one.
    EXPECT_EQ(strings, (std::vector<std::optional<std::optional<std::string>>>{
                           std::optional<std::string>("alice"), std::optional<std::string>(),
                           std::optional<std::string>()}));
    EXPECT_EQ(objects,
              (std::vector<std::optional<pl::Value>>{pl::Value(pl::Array{"a", "b"}), pl::Value()}));

    KVQGlobalSettingsClient absent(uniqueName("com.tavrel.test.absent"));
    bool answered = false;
    // False means that the call did not go out, and then the callback must not run later either.
    EXPECT_FALSE(absent.boolForKeyAsync("Enabled", [&](auto) { answered = true; }));
    // The loop has to run for a while, since a late callback could only arrive on it and the check
    // below would otherwise prove nothing.
    tavrel::testing::runToShowNothingHappens(loop, 100ms);
    EXPECT_FALSE(answered);
}

TEST_F(SettingsClientTest, UndeclaredSelectorRaises) {
    // A live server is needed here: with an absent service, the exception could not be told from a
    // consequence of the absence.
    FakeSettingsServer server(service, {});
    ASSERT_EQ(server.error(), "");
    KVQGlobalSettingsClient client(service);

    try {
        // Calls forward directly, because the typed methods send only selectors that the protocol
        // declares.
        client.forward("synchronize", {});
        FAIL() << "an undeclared selector went through";
    } catch (const ns::Exception& exception) {
        EXPECT_EQ(exception.name, ns::NSInvalidArgumentException);
    }
    // Still no connection although the server is up, so the selector is refused before the client
    // connects.
    EXPECT_EQ(client.connection(), nullptr);
}

// After a restart the delegate is told, once, and the next read reaches the new server.
TEST_F(SettingsClientTest, RestartIsToldToTheDelegateAndTheNextCallReachesTheNewServer) {
    // Created before the clients, which take the start-up notification on the run loop of the
    // thread that makes them.
    RunLoop loop;
    // Derived from the unique service name, so a post from another test or process cannot reach
    // these clients.
    const std::string startUp = service + ".didStart";
    auto delegate = std::make_shared<CountingDelegate>();
    auto silent = std::make_shared<SilentDelegate>();
    KVQGlobalSettingsClient told(service, startUp, delegate);
    KVQGlobalSettingsClient notTold(service, startUp, silent);
    auto first = std::make_unique<FakeSettingsServer>(service, pl::Dictionary{{"Instance", 1}});
    ASSERT_EQ(first->error(), "");
    // Both clients read once so that each has a live connection to lose; without it, the check for
    // a dropped connection would pass from the start.
    ASSERT_EQ(told.integerForKey("Instance"), 1);
    ASSERT_EQ(notTold.integerForKey("Instance"), 1);

    // The first server must be gone before the second one registers the same name.
    first.reset();
    FakeSettingsServer second(service, {{"Instance", 2}});
    ASSERT_EQ(second.error(), "");
    // The fake server announces nothing itself, so the test posts the start-up notification in its
    // place, after the new server is ready to answer.
    ASSERT_TRUE(tavrel::notify::DistributedNotificationCenter::defaultCenter().post(startUp));
    // Waits for both clients. The silent delegate records nothing, so its client's dropped
    // connection is the only sign that the notification was handled.
    ASSERT_TRUE(loop.runUntil(
        [&] { return !delegate->told.empty() && notTold.connection() == nullptr; }, kPatience));

    // A vector with exactly one entry: a second notice, or one from the other client, would fail
    // here.
    EXPECT_EQ(delegate->told, std::vector{&told});
    EXPECT_FALSE(delegate->connectionKeptWhenTold);
    // The instance number tells the servers apart: 1 was the old one, so 2 shows that the client
    // has connected anew.
    EXPECT_EQ(told.integerForKey("Instance"), 2);
    EXPECT_EQ(notTold.integerForKey("Instance"), 2);
}

} // namespace
