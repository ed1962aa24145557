/*
 * Tests how device-control and web-block events travel from a service to the relays, the mail and
 * the logs. Some tests call the pure steps directly and compare tables of texts and records; the
 * others run observers, clients and relays against test services over a notification centre. There
 * a service announces a ticket, the receiving side fetches the batch for it, and the outcome lands
 * in relayed_, the product log, systemLines_ or a loopback mail server. Nothing arrives unless the
 * test drives the loop, so each of these tests waits with runUntil before it checks.
 */
#include "foundation/crypto/base64.h"
#include "platform/testsupport/product_log.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/alertmail/smtp_message_sender.h"
#include "scanserver/alertmail/ss_msg.h"
#include "scanserver/alertmail/tests/loopback_smtp_server.h"
#include "scanserver/productlog/ss_log.h"
#include "scanserver/relays/device_control_event_observer.h"
#include "scanserver/relays/quarantine_relays.h"
#include "scanserver/relays/tests/event_test_services.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using relays::testing::blockRecord;
using relays::testing::DeviceControlTestService;
using relays::testing::WebBlockTestService;

// Builds an event that is complete by default, so a table row names only what it changes. The two
// ways to lack a text differ: nullptr leaves the key out, while "" keeps the key with an empty
// text, and the validity table has rows for both.
pl::Dictionary device(std::int64_t type, std::int64_t right, const char* vendorId = "05ac",
                      const char* productId = "12a8", const char* serial = "abc1",
                      const char* vendorName = "Acme", const char* productName = "Stick") {
    pl::Dictionary event = {{std::string(devicekeys::kDeviceType), pl::Value(type)},
                            {std::string(devicekeys::kRight), pl::Value(right)}};
    auto put = [&](std::string_view key, const char* text) {
        // Property lists have no null: a missing text is a missing key.
        if (text != nullptr) {
            event[std::string(key)] = pl::Value(text);
        }
    };
    put(devicekeys::kVendorId, vendorId);
    put(devicekeys::kProductId, productId);
    put(devicekeys::kSerialNumber, serial);
    put(devicekeys::kVendorName, vendorName);
    put(devicekeys::kProductName, productName);
    return event;
}

// Answers from a fixed dictionary. A key that is not in it yields a null value, which is how a
// test expresses a setting that nobody has set.
class FakeReader final : public SettingsReader {
  public:
    explicit FakeReader(pl::Dictionary values) : values_(std::move(values)) {}
    pl::Value objectForKey(const std::string& key) override {
        auto found = values_.find(key);
        return found != values_.end() ? found->second : pl::Value();
    }

  private:
    pl::Dictionary values_;
};

// Every create call copies the dictionary into a new reader, so a change to deviceControl or
// common reaches only readers created afterwards. The tests therefore fill both before they
// announce events.
class FakeSettings final : public DeviceControlSettingsSource {
  public:
    std::unique_ptr<SettingsReader> createDeviceControlSettingsClient() override {
        return std::make_unique<FakeReader>(deviceControl);
    }
    std::unique_ptr<SettingsReader> createCommonSettingsClient() override {
        return std::make_unique<FakeReader>(common);
    }
    pl::Dictionary deviceControl;
    pl::Dictionary common;
};

// Gives the nested shape of a per-device-type setting: the number sits under "accessType" in a
// dictionary, not directly under the device key.
pl::Value accessType(std::int64_t access) {
    return pl::Value(pl::Dictionary{{"accessType", pl::Value(access)}});
}

// Member order matters here: center_ is built from loop_ and needs root_ to exist, and destruction
// runs in reverse, so the centre goes before the loop and the root. Observers and relays are
// locals of the tests and so end before any of these members.
class RelaysTest : public ::testing::Test {
  protected:
    // The modes are set with chmod because those from create_directories depend on the umask. With
    // 0755 on every level, a process of another user can pass through the folders, which the
    // plain-user test needs.
    RelaysTest() {
        ::chmod(root_.path().c_str(), 0755);
        std::filesystem::create_directories(root_.path() + "/var/run");
        ::chmod((root_.path() + "/var").c_str(), 0755);
        ::chmod((root_.path() + "/var/run").c_str(), 0755);
    }
    // The destructor body runs before the members are destroyed, so the log is torn down while
    // root_ still exists. It runs for every test, including those that never call ss_log_init.
    ~RelaysTest() override { ss_log_destroy(); }

    // Runs the loop until `done` or the time-out.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
        return loop_.runUntil(done, timeout, 20ms);
    }

    // Keeps the order of arrival, which the tests compare. It returns copies, so messages relayed
    // later do not change a result already taken.
    std::vector<pl::Dictionary> relayedUnder(std::string_view key) const {
        std::vector<pl::Dictionary> found;
        for (const auto& message : relayed_) {
            if (message.contains(key)) {
                found.push_back(message);
            }
        }
        return found;
    }

    // A log file that does not exist reads as an empty string, so a check that some text is absent
    // would pass without any log. Pair such a check with one for a text that must be there.
    std::string readLog() const {
        std::ifstream file(root_.path() + "/Library/Logs/Tavrel Anti-Virus.log");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    testing::ScopedRoot root_;
    RunLoop loop_;
    // Each test's own centre: its socket lives in this test's root.
    notify::DistributedNotificationCenter center_{loop_};
    // Observers are given the address of this member, so it has to outlive them.
    FakeSettings settings_;
    std::vector<pl::Dictionary> relayed_;
    std::vector<std::string> systemLines_;
    // Read through a callback at the time of the call, not copied into the relay when that is
    // built.
    bool logIntoSyslog_ = false;
};

// Calls the check directly, without a service. Types are strict: the text "2" does not pass for
// the integer 2, nor the number 7 for a serial text. One non-empty vendor text, id or name, is
// enough, and keys outside the known ones are not looked at.
TEST_F(RelaysTest, ValidityTable) {
    KVQDeviceControlEventObserver observer({&settings_, &center_});
    // Each variant starts from a valid event and changes one key, so a failing row points at that
    // key alone.
    pl::Dictionary numberAsText = device(1, 2);
    numberAsText[std::string(devicekeys::kRight)] = pl::Value("2");
    pl::Dictionary typeAsText = device(1, 2);
    typeAsText[std::string(devicekeys::kDeviceType)] = pl::Value("1");
    pl::Dictionary serialAsNumber = device(1, 2);
    serialAsNumber[std::string(devicekeys::kSerialNumber)] = pl::Value(7);
    pl::Dictionary otherKeys = device(1, 2);
    otherKeys["anything"] = pl::Value(pl::Array{});

    struct Case {
        const char* name;
        pl::Value event;
        bool valid;
    } cases[] = {
        {"complete", pl::Value(device(1, 2)), true},
        {"vendor name only", pl::Value(device(1, 2, nullptr, nullptr, nullptr, "Acme")), true},
        {"vendor id only", pl::Value(device(1, 2, "05ac", nullptr, nullptr, nullptr)), true},
        {"neither vendor id nor name", pl::Value(device(1, 2, nullptr, "1", "2", nullptr)), false},
        {"empty vendor texts", pl::Value(device(1, 2, "", "1", "2", "")), false},
        {"right as text", pl::Value(numberAsText), false},
        {"type as text", pl::Value(typeAsText), false},
        {"serial as number", pl::Value(serialAsNumber), false},
        {"other keys hold anything", pl::Value(otherKeys), true},
        {"empty event", pl::Value(pl::Dictionary{}), false},
        {"not a dictionary", pl::Value("event"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(observer.isDeviceControlEventValid(c.event), c.valid) << c.name;
    }
}

// Ids are upper-cased and prefixed: "05ac", "12a8" and "abc1" become VID_05AC\PID_12A8\SER_ABC1. A
// missing part keeps its prefix with nothing after it, and a missing product name leaves the space
// in "Acme ". Types 3 and 4 get empty ids although the event carries vendor and product. Right 0
// gives "unknown", right 16 gives no action at all, and alert-only mode puts "alertedOnly" in
// place of what right 2 would give.
TEST_F(RelaysTest, IdsAndRecords) {
    KVQDeviceControlEventObserver observer({&settings_, &center_});
    struct Case {
        pl::Dictionary event;
        bool alertOnly;
        const char* deviceType;
        const char* deviceId;
        const char* instanceId;
        const char* description;
        const char* action; // nullptr: none
    } cases[] = {
        {device(1, 2), false, "removableStorage", "VID_05AC\\PID_12A8",
         "VID_05AC\\PID_12A8\\SER_ABC1", "Acme Stick", "blocked"},
        {device(2, 4, "05ac", nullptr, nullptr, "Acme", nullptr), false, "encryptedStorage",
         "VID_05AC\\PID_", "VID_05AC\\PID_\\SER_", "Acme ", "readOnly"},
        {device(3, 1), false, "modem", "", "", "Acme Stick", "allowed"},
        {device(4, 8), false, "wireless", "", "", "Acme Stick", "blockBridged"},
        {device(5, 0), false, "bluetooth", "VID_05AC\\PID_12A8", "VID_05AC\\PID_12A8\\SER_ABC1",
         "Acme Stick", "unknown"},
        {device(6, 16), false, "opticalDrive", "VID_05AC\\PID_12A8", "VID_05AC\\PID_12A8\\SER_ABC1",
         "Acme Stick", nullptr},
        {device(6, 2), true, "opticalDrive", "VID_05AC\\PID_12A8", "VID_05AC\\PID_12A8\\SER_ABC1",
         "Acme Stick", "alertedOnly"},
    };
    for (const Case& c : cases) {
        auto record = observer.recordForEvent(c.event, c.alertOnly);
        // Has to be an ASSERT: the next lines dereference the record.
        ASSERT_TRUE(record);
        EXPECT_EQ((*record)["deviceType"].stringOr(""), c.deviceType);
        EXPECT_EQ((*record)["deviceID"].stringOr(""), c.deviceId);
        EXPECT_EQ((*record)["instanceID"].stringOr(""), c.instanceId);
        EXPECT_EQ((*record)["description"].stringOr(""), c.description);
        // Presence is compared on its own because stringOr("") cannot tell a missing action from
        // an empty one.
        EXPECT_EQ(record->contains("action"), c.action != nullptr) << c.deviceType;
        if (c.action != nullptr) {
            EXPECT_EQ((*record)["action"].stringOr(""), c.action);
        }
    }
    EXPECT_FALSE(observer.recordForEvent(device(7, 2), false)) << "no row for type 7";
}

// Without alert-only the event's right picks the text: 2 gives "disabled", 4 gives "write access
// blocked", and 1 or 8 give "Not implemented". In alert-only mode the configured access picks it
// instead. So device(1, 1) with access 4 yields the write text with "detected", device(6, 1) with
// access 2 yields the "enabled" text, and device(5, 1) with access 1 yields "Not implemented". The
// modem text stops after its first paragraph, as a modem has no device id.
TEST_F(RelaysTest, MailTextTable) {
    KVQDeviceControlEventObserver observer({&settings_, &center_});
    FakeReader reader({{"DevicesRemovableStorage", accessType(4)},
                       {"DevicesOpticalDrive", accessType(2)},
                       {"DevicesBluetooth", accessType(1)}});
    const std::string I = "VID_05AC\\PID_12A8\\SER_ABC1";
    struct Case {
        pl::Dictionary event;
        bool alertOnly;
        std::string text;
    } cases[] = {
        {device(1, 2), false,
         "Use of controlled device type 'Removable Storage' has been disabled by the "
         "administrator.\n\nUse of controlled device type 'Removable Storage' disabled: "
         "deviceId=" +
             I + ", status=present."},
        {device(3, 2), false,
         "Use of controlled device type 'Modem' has been disabled by the administrator.\n\n"},
        {device(6, 4), false,
         "Write access to controlled device type 'Optical Storage' blocked by the "
         "administrator.\n\nAttempt to write to controlled device, name: 'Stick' will be "
         "blocked: deviceId=" +
             I + "."},
        {device(1, 1), true,
         "Attempt to write to controlled device, name: 'Stick' will be detected: deviceId=" + I +
             "."},
        {device(6, 1), true,
         "Use of controlled device type 'Optical Storage' enabled: deviceId=" + I +
             ", status=present.\n\nControlled device type 'Optical Storage' detected: deviceId=" +
             I + "."},
        {device(5, 1), true, "Not implemented"},
        {device(6, 1), false, "Not implemented"},
        {device(6, 8), false, "Not implemented"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(observer.createDeviceControlEventMsgBody(c.event, c.alertOnly, reader), c.text);
    }
    EXPECT_EQ(observer.createDeviceControlEventMsgHeader(),
              "A device control event occurred on machine " + ss_msg_host_name() + ".\n\n");
}

// Takes what follows the first blank line as the body and decodes it. The mail must hold bare "\n"
// line ends for that blank line to be found. Base64 bodies are wrapped, so the line breaks are
// dropped before decoding.
std::string mailText(const testing::ReceivedMail& mail) {
    const std::string body = mail.data.substr(mail.data.find("\n\n") + 2);
    std::string joined;
    for (char c : body) {
        if (c != '\n' && c != '\r') {
            joined += c;
        }
    }
    auto bytes = decode_base64(joined);
    return std::string(bytes.begin(), bytes.end());
}

// Through the device-control test service: records relayed to root clients, and one mail with
// one header for two events; a batch holding an invalid event is relayed without it and mailed
// not at all.
TEST_F(RelaysTest, DeviceEventsBecomeRelayedRecordsAndOneMail) {
    testing::LoopbackSmtpServer smtp;
    // The mail client works on this test's loop, so it is added before any event can cause a mail
    // and removed only after the observer has gone out of scope.
    AddSMTPClient(loop_);
    settings_.deviceControl = {
        {"MessagingSMTPEnabled", pl::Value(true)},
        {"MessagingSMTPEmailSet", pl::Value(pl::Array{pl::Value("dc@example.org")})}};
    // The port comes from the running loopback server, so the settings can be filled only after
    // that server has started.
    settings_.common = {{"SMTPServerAddr", pl::Value("127.0.0.1")},
                        {"SMTPServerPort", pl::Value(static_cast<std::int64_t>(smtp.port()))},
                        {"EmailSender", pl::Value("av@example.org")}};
    DeviceControlTestService service;
    ASSERT_TRUE(service.isVending());
    {
        // The inner scope ends the observer and the relay before RemoveSMTPClient is called.
        KVQDeviceControlEventObserver observer({&settings_, &center_});
        QuarantineEventRelays relays([this](const pl::Dictionary& m) { relayed_.push_back(m); }, {},
                                     &center_);
        service.announce({pl::Value(device(1, 2)), pl::Value(device(6, 4))});
        // Relaying and mailing are separate outcomes of one batch and may complete at different
        // times, so each gets its own wait.
        EXPECT_TRUE(runUntil([&] { return relayedUnder(kDeviceControlEventKey).size() >= 2; }));
        // The mail goes out through the sender on this loop.
        ASSERT_TRUE(runUntil([&] { return !smtp.mails().empty(); }, 30s));

        // The second event has neither vendor id nor vendor name and is therefore invalid. The
        // bluetooth event is still relayed, which raises the count from 2 to 3.
        service.announce(
            {pl::Value(device(5, 2)), pl::Value(device(1, 2, nullptr, "1", "2", nullptr))});
        EXPECT_TRUE(runUntil([&] { return relayedUnder(kDeviceControlEventKey).size() >= 3; }));
        // A condition that is never true makes this a plain wait with the loop running. It gives a
        // second, unwanted mail the time to arrive before the mails are counted.
        runUntil([] { return false; }, 500ms);
    }
    RemoveSMTPClient();

    std::vector<std::string> types;
    for (const auto& message : relayedUnder(kDeviceControlEventKey)) {
        EXPECT_EQ(message.size(), 1u) << "no MessageType";
        const pl::Dictionary& record = *message.find(kDeviceControlEventKey)->second.ifDictionary();
        types.push_back(record.find("deviceType")->second.stringOr(""));
    }
    // The order is that of the two batches, and the invalid event has left no entry.
    EXPECT_EQ(types, (std::vector<std::string>{"removableStorage", "opticalDrive", "bluetooth"}));

    const auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 1u) << "an invalid event ends its batch's mail";
    EXPECT_EQ(mails[0].to, "dc@example.org");
    EXPECT_NE(mails[0].data.find("Subject: Message from: " + ss_msg_host_name()),
              std::string::npos);
    const std::string text = mailText(mails[0]);
    // rfind with position 0 can match only at the start, so this is a starts-with check. The
    // search from index 1 below then shows that the header is not repeated for the second event.
    EXPECT_EQ(text.rfind("A device control event occurred on machine", 0), 0u);
    EXPECT_EQ(text.find("A device control event occurred", 1), std::string::npos) << "one header";
    EXPECT_NE(text.find("'Removable Storage' has been disabled"), std::string::npos);
    EXPECT_NE(text.find("Write access to controlled device type 'Optical Storage'"),
              std::string::npos);
}

// Alert-only mode: an event whose configured access is 1 is neither relayed nor mailed; the
// others are relayed as "alertedOnly".
TEST_F(RelaysTest, AlertOnlySkipsAccessTypeOne) {
    // Both events below carry right 1, so only the configured access can tell them apart: type 1
    // has access 1 and is dropped, type 6 has access 2 and is relayed.
    settings_.deviceControl = {{"ScanningAlertOnly", pl::Value(true)},
                               {"DevicesRemovableStorage", accessType(1)},
                               {"DevicesOpticalDrive", accessType(2)}};
    DeviceControlTestService service;
    KVQDeviceControlEventObserver observer({&settings_, &center_});
    QuarantineEventRelays relays([this](const pl::Dictionary& m) { relayed_.push_back(m); }, {},
                                 &center_);
    service.announce({pl::Value(device(1, 1)), pl::Value(device(6, 1))});
    ASSERT_TRUE(runUntil([&] { return !relayed_.empty(); }));
    // Keeps listening after the first message, so that a wrongly relayed removable-storage event
    // would be counted as well.
    runUntil([] { return false; }, 300ms);
    ASSERT_EQ(relayed_.size(), 1u);
    const pl::Dictionary& record = *relayed_[0].find(kDeviceControlEventKey)->second.ifDictionary();
    EXPECT_EQ(record.find("deviceType")->second.stringOr(""), "opticalDrive");
    EXPECT_EQ(record.find("action")->second.stringOr(""), "alertedOnly");
}

// Any local user can post; only root's posts count, for the relay and for both announcements.
TEST_F(RelaysTest, PostsOfAPlainUserAreIgnored) {
    ASSERT_EQ(::geteuid(), 0u) << "posting as another user needs root";
    DeviceControlTestService deviceService;
    WebBlockTestService webService(50ms);
    KVQDeviceControlEventObserver observer({&settings_, &center_});
    QuarantineEventRelays relays([this](const pl::Dictionary& m) { relayed_.push_back(m); }, {},
                                 &center_);
    // A stored batch whose ticket the plain user names.
    const std::string ticket = deviceService.responder().store({pl::Value(device(1, 2))}, 100);
    // Wraps each word in single quotes for the shell, so no word may contain one. The result is 0
    // only if the helper exited with 0. It exits with 1 when the post fails and 2 on wrong
    // arguments, so the ASSERTs below prove that each post was really made.
    auto postAsPlainUser = [](std::vector<std::string> arguments) {
        std::string command;
        for (const auto& word : testing::asPlainUser(arguments)) {
            command += "'" + word + "' ";
        }
        return std::system(command.c_str());
    };
    // This post imitates the relayed record itself. The two after it imitate the services'
    // announcements, which would lead to a fetch.
    ASSERT_EQ(postAsPlainUser({RELAYS_TEST_POST, "KVQDeviceControlEvent", "KVQDeviceControl",
                               "deviceType", "removableStorage"}),
              0);
    ASSERT_EQ(postAsPlainUser({RELAYS_TEST_POST, "com.tavrel.devctrl.notification.event",
                               "com.tavrel.devctrl.notification.sender",
                               "com.tavrel.devctrl.notification.ticket", ticket}),
              0);
    ASSERT_EQ(postAsPlainUser({RELAYS_TEST_POST, "com.tavrel.hkb.notification.didblock",
                               "com.tavrel.hkb.notification.sender",
                               "com.tavrel.hkb.notification.ticket", ticket}),
              0);
    runUntil([] { return false; }, 700ms);
    EXPECT_TRUE(relayed_.empty());
    // No fetch at all means that the announcement was dropped before its ticket was used, not
    // merely that the answer was thrown away.
    EXPECT_EQ(deviceService.responder().fetches(), 0);
    EXPECT_EQ(webService.responder().fetches(), 0);

    // The same from root is heard.
    center_.post(kKVQDeviceControlEventNotification, kKVQDeviceControlEventObject,
                 {{"deviceType", pl::Value("removableStorage")}});
    // The positive counterpart: without it, a relay that hears nothing from anyone would also pass
    // the checks above.
    EXPECT_TRUE(runUntil([&] { return !relayed_.empty(); }));
}

// Only "content" gives the line that names the threat. Every other type in the table, including
// the unknown "other", gives the website line, which leaves the threat name out. Both end in a
// blank line, and the stamp is put in front as given.
TEST(WebThreatLogTextTest, ContentAndUrlLines) {
    struct Case {
        const char* detectionType;
        const char* text;
    } cases[] = {
        {"content", "STAMP Threat: 'EICAR-Test' in http://bad.example/x.zip blocked\n\n"},
        {"url", "STAMP Malicious Website: 'http://bad.example/x.zip' blocked\n\n"},
        {"other", "STAMP Malicious Website: 'http://bad.example/x.zip' blocked\n\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            webThreatLogText(blockRecord(c.detectionType, "EICAR-Test", "http://bad.example/x.zip"),
                             "STAMP"),
            c.text);
    }
}

// Through the web-block test service: two blocks gathered under one ticket are logged and relayed
// whole to root clients.
TEST_F(RelaysTest, BlockEventsAreLoggedAndRelayedWhole) {
    // The log has to be up before the relay writes to it; the fixture's destructor takes it down
    // again.
    ss_log_init();
    WebBlockTestService service(100ms);
    ASSERT_TRUE(service.isVending());
    logIntoSyslog_ = true;
    QuarantineEventRelays relays(
        [this](const pl::Dictionary& m) { relayed_.push_back(m); },
        {[this] { return logIntoSyslog_; },
         [this](const std::string& line) { systemLines_.push_back(line); }},
        &center_);
    const pl::Dictionary download = blockRecord("content", "Trojan.Plain", "http://a.example/f");
    const pl::Dictionary site = blockRecord("url", "", "http://b.example/");
    // The two blocks follow each other at once, well within the service's 100 ms, so they share
    // one ticket.
    service.block(download);
    service.block(site);
    ASSERT_TRUE(runUntil([&] { return !relayed_.empty(); }));
    runUntil([] { return false; }, 300ms);

    ASSERT_EQ(relayed_.size(), 1u) << "one ticket for both";
    // Comparing the whole message shows that the blocks arrive unchanged, in the order they were
    // made, and that no other key is added.
    EXPECT_EQ(relayed_[0],
              (pl::Dictionary{{std::string(kWebFilterBlockEventsKey),
                               pl::Value(pl::Array{pl::Value(download), pl::Value(site)})}}));
    const std::string log = readLog();
    EXPECT_NE(log.find("com.tavrel.netsift: "), std::string::npos);
    // The log texts end in two newlines. Written line by line, they could leave a bare prefix with
    // nothing behind it, and this check rules that out.
    EXPECT_EQ(tavrel::testing::productLogWithoutTimes(log).find("com.tavrel.netsift: \n"),
              std::string::npos)
        << log;
    // The searched text starts after the stamp, which changes from run to run.
    EXPECT_NE(log.find(" Threat: 'Trojan.Plain' in http://a.example/f blocked"), std::string::npos);
    EXPECT_NE(log.find(" Malicious Website: 'http://b.example/' blocked"), std::string::npos);
    // One system line for each block, although both came in one batch.
    EXPECT_EQ(systemLines_.size(), 2u);
}

// One object serves as delegate for both clients and writes to one list, so the order across the
// two is visible. The prefix tells which client called.
class CountingDelegates final : public KVQDeviceControlClientProtocol,
                                public HKBBlockEventClientProtocol {
  public:
    void deviceControlClientDidReceiveDeviceEventWithTicket(KVQDCClient&,
                                                            const std::string& ticket) override {
        tickets.push_back("devctrl " + ticket);
    }
    void HKBClientDidReceiveBlockEventsWithTicket(HKBBlockEventClient&,
                                                  const std::string& ticket) override {
        tickets.push_back("hkb " + ticket);
    }
    std::vector<std::string> tickets;
};

TEST_F(RelaysTest, ANotificationWithoutTicketOrFromAnotherObjectIsIgnored) {
    // Declared before the clients, which are given its address, so that it outlives them.
    CountingDelegates delegates;
    auto deviceClient = KVQDCClient::KVQDClientWithDelegate(&delegates, &center_);
    auto blockClient = HKBBlockEventClient::HKBClientWithDelegate(&delegates, &center_);
    auto& center = center_;
    const pl::Dictionary deviceTicket = {
        {std::string(kDeviceControlNotificationTicket), pl::Value("T1")}};
    const pl::Dictionary blockTicket = {
        {std::string(kWebBlockNotificationTicket), pl::Value("T2")}};
    // Five posts that must not count: a foreign object, no ticket, a ticket that is a number,
    // again a foreign object, and a web-block post whose ticket sits under the device-control key.
    center.post(kDeviceControlEventNotification, "someone.else", deviceTicket);
    center.post(kDeviceControlEventNotification, kDeviceControlNotificationSender, {});
    center.post(kDeviceControlEventNotification, kDeviceControlNotificationSender,
                {{std::string(kDeviceControlNotificationTicket), pl::Value(7)}});
    center.post(kWebBlockNotification, "someone.else", blockTicket);
    center.post(kWebBlockNotification, kWebBlockNotificationSender, deviceTicket);
    // The two that count, last.
    center.post(kDeviceControlEventNotification, kDeviceControlNotificationSender, deviceTicket);
    center.post(kWebBlockNotification, kWebBlockNotificationSender, blockTicket);
    ASSERT_TRUE(runUntil([&] { return delegates.tickets.size() >= 2; }));
    // Waits on after both good tickets are in, so that a late call from one of the ignored posts
    // would still spoil the comparison.
    runUntil([] { return false; }, 200ms);
    EXPECT_EQ(delegates.tickets, (std::vector<std::string>{"devctrl T1", "hkb T2"}));

    // Without a service the fetch does not go out, and no answer comes.
    auto noAnswer = [](std::optional<pl::Array>) {
        ADD_FAILURE() << "an answer without a service";
    };
    // False reports that the request was never sent. The handler must then stay silent too, and
    // the wait below gives it time to show otherwise.
    EXPECT_FALSE(deviceClient->eventsForTicketAsync("T1", noAnswer));
    EXPECT_FALSE(blockClient->blockEventsForTicketAsync("T2", noAnswer));
    runUntil([] { return false; }, 200ms);
}

} // namespace
} // namespace tavrel
