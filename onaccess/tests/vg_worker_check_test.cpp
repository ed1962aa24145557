// The check of one file, end to end: the extension in this process holds an injected access
// to a real file, a pool worker checks it with the scripted engine, and the verdict, the
// reports, the cache and the counters are what each row says.
#include "kext/onaccess/host/tests/test_daemon.h"
#include "onaccess/orvex/orvex_stream.h"
#include "onaccess/tests/worker_fixture.h"
#include "onaccess/vg_worker_check.h"
#include "onaccess/vg_worker_context.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tavrel::onaccess::testing {
namespace {

using kernel::KAUTH_RESULT_DEFER;
using kernel::KAUTH_RESULT_DENY;
using orvex::testdouble::ScriptedItem;
using orvex::testdouble::ScriptedScan;
using orvex::testdouble::ScriptedThreat;

constexpr std::uint32_t kRead = kernel::KAUTH_VNODE_READ_DATA;
// Executing asks for reading as well, so the two accesses differ only in the execute bit, on which
// the application control rows depend.
constexpr std::uint32_t kExecute = kernel::KAUTH_VNODE_READ_DATA | kernel::KAUTH_VNODE_EXECUTE;
// Allowing means deferring: the extension raises no objection and leaves the decision to the other
// checks.
constexpr int kAllow = KAUTH_RESULT_DEFER;
constexpr int kDeny = KAUTH_RESULT_DENY;

// What is done to the worker after the pool has started and before the access under test.
enum class Before { Nothing, Disable, Stopping, SettingsChange, CleanAccess };
// NotCached means that a second access to the same file is scanned again, Cached that it is not.
// Unchecked makes no second access.
enum class Cache { Unchecked, Cached, NotCached };

ScriptedItem virus(const std::string& name, bool disinfectable = false) {
    ScriptedItem item;
    item.name = name;
    item.disinfectable = disinfectable;
    return item;
}

// The lists in the rows match this item in two ways: application lists by the long name "Editor",
// group lists by the subtype 42. It is reported as type 7.
ScriptedItem application() {
    ScriptedItem item;
    item.name = "App.Editor";
    item.virusType = ORVEX_VIRUS_TYPE_CONTROLLED_APPLICATION;
    item.subtype = 42;
    item.longName = "Editor";
    return item;
}

ScriptedScan threat(std::vector<ScriptedItem> items) {
    ScriptedScan scan;
    scan.result = ORVEX_S_THREAT;
    scan.items = std::move(items);
    return scan;
}

// A default scan finds nothing, which is also what the engine answers once its script has run out.
ScriptedScan clean() {
    return {};
}

vg_prefs_list list(std::vector<pl::Value> entries) {
    return std::make_shared<const pl::Array>(std::move(entries));
}

// With disinfection off the action is 0. With it on, a cured item gives 1 and one that cannot be
// cured gives 3. The default type 1 is a virus.
struct Expected {
    std::string name{};
    std::uint32_t action = 0;
    std::uint32_t flags = 0;
    std::int32_t type = 1;
};

struct Row {
    std::string name{};
    vg_worker_settings settings{};
    // Used up in order, one for each call to the engine. Scans of attributes take entries from
    // here as well.
    std::vector<ScriptedScan> scans{};
    std::uint32_t access = kRead;
    Before before = Before::Nothing;
    vg_worker_application_lists lists{};
    // Threats the engine itself holds for the file, apart from the items that a single scan
    // delivers.
    std::vector<ScriptedThreat> accumulated{};
    std::string file = "file";
    bool attribute = false; // the file carries "user.note"

    int verdict = kAllow;
    // Counts scans of the file, rescans after disinfection included. Attribute scans are not
    // counted, so the attribute rows keep 1 although they script two scans.
    int scansMade = 1;
    std::vector<Expected> reported{}; // newest first; empty: no report
    std::uint32_t error = 0;          // a scan error reported with this result
    Cache cache = Cache::Unchecked;
    std::string systemLogLine{};
    bool disinfectCalled = false;
};

vg_worker_settings disinfecting() {
    vg_worker_settings settings;
    settings.disinfect = true;
    return settings;
}

vg_worker_settings detecting(bool disinfect = false) {
    vg_worker_settings settings;
    settings.detectButDontBlock = true;
    settings.disinfect = disinfect;
    return settings;
}

std::vector<ScriptedScan> rescans(int count) {
    return std::vector<ScriptedScan>(count, threat({virus("Cured", true)}));
}

// A row names only what differs from the defaults in Row. Its designators must follow the order in
// which Row declares the members, or the row does not compile.
std::vector<Row> rows() {
    // Reported with the flags 8 | 2 and with its component as the location.
    ScriptedThreat multi;
    multi.name = "Multi";
    multi.components = {"/part"};
    multi.rebootRequired = true;
    // An item marked as not being a single component gets no report entry of its own:
    // InfectedWithoutDisinfection scripts it after A and B, yet expects just Multi, B and A.
    ScriptedItem partial = virus("Partial");
    partial.singleComponent = false;
    const Expected app{"App.Editor", 0, 0, 7};
    vg_worker_settings attributes;
    attributes.scanExtendedAttributes = true;

    std::vector<Row> table;
    // A disabled or stopping worker lets the file through without asking the engine.
    table.push_back({.name = "Disabled", .before = Before::Disable, .scansMade = 0});
    table.push_back({.name = "Stopping", .before = Before::Stopping, .scansMade = 0});
    table.push_back({.name = "CacheHit", .before = Before::CleanAccess, .scansMade = 0});
    table.push_back({.name = "CleanIsCached", .scans = {clean()}, .cache = Cache::Cached});
    // The file is clean, but a settings change is pending, so the result must not be remembered:
    // under the new settings the file might be judged differently.
    table.push_back({.name = "CleanWithSettingsChangePendingIsNotCached",
                     .before = Before::SettingsChange,
                     .cache = Cache::NotCached});
    table.push_back({.name = "InfectedWithoutDisinfection",
                     .scans = {threat({virus("A"), virus("B"), partial})},
                     .accumulated = {multi},
                     .verdict = kDeny,
                     .reported = {{"Multi", 0, 8 | 2, 1}, {"B"}, {"A"}},
                     .cache = Cache::NotCached});
    // The first scan finds A and cures it, the second finds nothing, which makes two scans and an
    // allowed access. The file was changed on the way, and the next access scans it again.
    table.push_back({.name = "DisinfectedAndRescanCleanIsAllowedUncached",
                     .settings = disinfecting(),
                     .scans = {threat({virus("A", true)}), clean()},
                     .scansMade = 2,
                     .reported = {{"A", 1}},
                     .cache = Cache::NotCached,
                     .disinfectCalled = true});
    table.push_back({.name = "NotDisinfectable",
                     .settings = disinfecting(),
                     .scans = {threat({virus("A")})},
                     .verdict = kDeny,
                     .reported = {{"A", 3}}});
    {
        // Each scan finds something curable, so every cure calls for another scan. The script
        // holds 101 such scans and 100 are made, the first one included, which shows that the
        // limit and not the end of the script stopped the loop. The file is then denied, although
        // each of the 100 items was reported as cured.
        Row bound{.name = "AtMostOneHundredRescans",
                  .settings = disinfecting(),
                  .scans = rescans(101),
                  .verdict = kDeny,
                  .scansMade = 100,
                  .disinfectCalled = true};
        bound.reported.assign(100, {"Cured", 1});
        table.push_back(bound);
    }
    {
        // A scan that fails does not block the file. The error is reported in place of a threat,
        // and the result is not cached, so the next access tries again.
        ScriptedScan encrypted;
        encrypted.result = ORVEX_E_ENCRYPTED;
        table.push_back({.name = "ScanErrorIsAllowedAndReported",
                         .scans = {encrypted},
                         .error = 0x80040212u,
                         .cache = Cache::NotCached});
    }
    // Reading is not executing, so even a blocked application passes, with a system log line as
    // the only trace. The folder is not known while the rows are built, so the text here merely
    // marks that a line is expected; the test puts together the real one.
    table.push_back({.name = "ApplicationReadIsAllowedUnreported",
                     .settings = detecting(),
                     .scans = {threat({application()})},
                     .lists = {nullptr, list({"Editor"}), nullptr},
                     .file = "Info.plist",
                     .systemLogLine = "prepare " + std::string() +
                                      " for exclusion, detected on info.plist scan"});
    // The same list denies in BlockedApplicationIsDenied, so the difference lies in
    // detectButDontBlock: without it the blocked list has no effect on this execution.
    table.push_back({.name = "ApplicationExecutedWithoutDetectButDontBlockIsAllowed",
                     .scans = {threat({application()})},
                     .access = kExecute,
                     .lists = {nullptr, list({"Editor"}), nullptr}});
    table.push_back({.name = "AllowedApplicationWinsOverBlocked",
                     .settings = detecting(),
                     .scans = {threat({application()})},
                     .access = kExecute,
                     .lists = {list({"Editor"}), list({"Editor"}), nullptr}});
    table.push_back({.name = "BlockedApplicationIsDenied",
                     .settings = detecting(),
                     .scans = {threat({application()})},
                     .access = kExecute,
                     .lists = {list({"Other"}), list({"Editor"}), nullptr},
                     .verdict = kDeny,
                     .reported = {app}});
    // Groups are compared with the item's subtype, here the number 42. The string beside it is not
    // a number and must not get in the way of the match.
    table.push_back({.name = "BlockedGroupIsDenied",
                     .settings = detecting(),
                     .scans = {threat({application()})},
                     .access = kExecute,
                     .lists = {nullptr, nullptr, list({"7", std::int64_t{42}})},
                     .verdict = kDeny,
                     .reported = {app}});
    // Group 7 equals the item's type but not its subtype 42, so it does not match, and neither
    // does the name "Other".
    table.push_back({.name = "UnlistedApplicationIsAllowed",
                     .settings = detecting(),
                     .scans = {threat({application()})},
                     .access = kExecute,
                     .lists = {nullptr, list({"Other"}), list({std::int64_t{7}})}});
    // Disinfection is on as well, but the application is denied with action 0 and no cure is
    // tried.
    table.push_back({.name = "ApplicationControlDecidesEvenWithDisinfection",
                     .settings = detecting(true),
                     .scans = {threat({application()})},
                     .access = kExecute,
                     .lists = {nullptr, list({"Editor"}), nullptr},
                     .verdict = kDeny,
                     .reported = {app}});
    // The virus alone causes the denial, as no list names the application. Once the file is
    // denied, the application goes into the same report, ahead of the virus because it was found
    // later.
    table.push_back({.name = "ApplicationWithAVirusIsDeniedAndBothReported",
                     .scans = {threat({virus("V"), application()})},
                     .access = kExecute,
                     .verdict = kDeny,
                     .reported = {app, {"V"}}});
    // The first scripted scan is for the file and the second for its attribute. The file itself is
    // clean, yet the attribute's threat denies it and keeps it out of the cache.
    table.push_back({.name = "AttributeThreatDeniesACleanFile",
                     .settings = attributes,
                     .scans = {clean(), threat({virus("InNote")})},
                     .accumulated = {multi},
                     .attribute = true,
                     .verdict = kDeny,
                     .reported = {{"Multi", 0, 8 | 2, 1}, {"InNote"}},
                     .cache = Cache::NotCached});
    table.push_back({.name = "CleanAttributesKeepTheFileCached",
                     .settings = attributes,
                     .scans = {clean(), clean()},
                     .attribute = true,
                     .cache = Cache::Cached});
    return table;
}

class CheckTable : public WorkerTest, public ::testing::WithParamInterface<Row> {};

TEST_P(CheckTable, VerdictReportsCacheAndCounters) {
    const Row& row = GetParam();
    settings = row.settings;
    lists = row.lists;
    startPool();
    withScript([&](auto& current) { current.threats = row.accumulated; });
    std::string path = makeFile(row.file);
    // This row needs a file inside a bundle, since the expected log line names the Contents
    // folder. The file made above is then left unused.
    if (row.file == "Info.plist") {
        std::filesystem::create_directories(dir / "Editor.app/Contents");
        path = makeFile("Editor.app/Contents/Info.plist");
    }
    if (row.attribute) {
        ASSERT_EQ(::setxattr(path.c_str(), "user.note", "payload", 7, 0), 0) << strerror(errno);
        // Not a user's attribute: never scanned.
        ::setxattr(path.c_str(), "trusted.note", "payload", 7, 0);
    }
    switch (row.before) {
    case Before::Disable:
        vg_worker_disable();
        break;
    case Before::Stopping:
        vg_worker_stopping(true);
        break;
    case Before::SettingsChange:
        vg_worker_update();
        break;
    case Before::CleanAccess:
        ASSERT_EQ(access(path, kRead), kAllow);
        // Forgetting the engine calls of the warm-up access lets scans() count from zero for the
        // access under test.
        withScript([](auto& current) { current.calls.clear(); });
        break;
    case Before::Nothing:
        break;
    }
    // Set after the switch on purpose: the warm-up access of CleanAccess would otherwise use up
    // the first scripted scan and might not be clean.
    withScript([&](auto& current) { current.scans.assign(row.scans.begin(), row.scans.end()); });

    EXPECT_EQ(access(path, row.access), row.verdict);
    EXPECT_EQ(scans(), row.scansMade);
    // vg_worker_disable returns the number of scans the workers made. That count still includes
    // the warm-up access, hence the 1 added for CleanAccess, where 0 + 1 is expected. The Disable
    // row has already called it and is left out. Enabling again is needed for the second access
    // further down.
    if (row.before != Before::Disable) {
        const int earlier = row.before == Before::CleanAccess ? 1 : 0;
        EXPECT_EQ(vg_worker_disable(), static_cast<std::uint32_t>(row.scansMade + earlier));
        vg_worker_enable();
    }
    const auto reported = reports();
    if (row.reported.empty()) {
        EXPECT_TRUE(reported.empty());
    } else {
        // However many threats one access finds, they arrive in a single report.
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].path, path);
        ASSERT_EQ(reported[0].threats.size(), row.reported.size());
        for (std::size_t i = 0; i < row.reported.size(); ++i) {
            const ReportedThreat& got = reported[0].threats[i];
            const Expected& want = row.reported[i];
            EXPECT_EQ(got.name, want.name) << i;
            EXPECT_EQ(got.action, want.action) << i;
            EXPECT_EQ(got.fileAction, 0u) << i;
            EXPECT_EQ(got.flags, want.flags) << i;
            EXPECT_EQ(got.type, want.type) << i;
            if (want.type == 7) {
                EXPECT_EQ(got.longName, "Editor");
                EXPECT_EQ(got.subtype, 42);
            }
        }
        if (row.reported.front().name == "Multi") {
            EXPECT_EQ(reported[0].threats.front().location, "/part");
        }
    }
    const auto scanErrors = errors();
    if (row.error != 0) {
        ASSERT_EQ(scanErrors.size(), 1u);
        EXPECT_EQ(scanErrors[0], std::make_pair(path, row.error));
    } else {
        EXPECT_TRUE(scanErrors.empty());
    }
    // Tells a cure that was tried from one that was not: NotDisinfectable has disinfection on and
    // still expects no call.
    EXPECT_EQ(withScript([](auto& current) { return !current.disinfected.empty(); }),
              row.disinfectCalled);
    if (!row.systemLogLine.empty()) {
        EXPECT_EQ(systemLogLines(),
                  std::vector<std::string>{"prepare " + (dir / "Editor.app/Contents") +
                                           " for exclusion, detected on info.plist scan"});
    } else {
        EXPECT_TRUE(systemLogLines().empty());
    }
    if (row.cache != Cache::Unchecked) {
        // With the script emptied, a fresh scan finds nothing and the access is allowed. A row
        // that was denied before must therefore be allowed now, and the count alone shows whether
        // the engine was asked: 0 more scans from the cache, 1 without it.
        withScript([](auto& current) { current.scans.clear(); });
        const int before = scans();
        EXPECT_EQ(access(path, kRead), kAllow);
        EXPECT_EQ(scans() - before, row.cache == Cache::Cached ? 0 : 1);
    }
}

// The row names become part of the test names, so they must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Rows, CheckTable, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

// The engine would report "Late", but the worker is told to stop during the scan. When the engine
// then asks whether to go on, the answer is ORVEX_S_STOP, and the threat neither blocks the access
// nor is reported.
TEST_F(WorkerTest, StoppingMidScanAllowsAndAbortsTheScan) {
    startPool();
    const std::string path = makeFile("file");
    ScriptedScan scan = threat({virus("Late")});
    scan.okToContinueCalls = 1;
    scan.whileScanning = [] { vg_worker_stopping(true); };
    withScript([&](auto& current) { current.scans = {scan}; });
    EXPECT_EQ(access(path, kRead), kAllow);
    EXPECT_EQ(withScript([](auto& current) { return current.callbackAnswers; }),
              std::vector<ORVEX_RESULT>{ORVEX_S_STOP});
    EXPECT_TRUE(reports().empty());
}

TEST_F(WorkerTest, AFailedWriteBackOfADisinfectedAttributeDenies) {
    settings.scanExtendedAttributes = true;
    settings.disinfect = true;
    startPool();
    const std::string path = makeFile("file");
    // The attribute has to be set first, as an immutable file would refuse it.
    ASSERT_EQ(::setxattr(path.c_str(), "user.note", "payload", 7, 0), 0);
    // An immutable file refuses the write-back (only the real root can set the flag).
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The present flags are read first, so that setting and clearing the immutable bit leaves the
    // others alone.
    int flags = 0;
    ASSERT_EQ(::ioctl(file.get(), FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(file.get(), FS_IOC_SETFLAGS, &flags) != 0) {
        GTEST_SKIP() << "cannot make a file immutable here: " << std::strerror(errno);
    }
    // One scan for the file, one that finds a curable threat in the attribute, and one that finds
    // the cured content clean. The write-back is then the only step that can fail.
    withScript([&](auto& current) {
        current.scans = {clean(), threat({virus("InNote", true)}), clean()};
    });
    // The verdict is kept and checked later, so that no failed assertion can leave the file
    // immutable, which would stop the test's folder from being removed.
    const int verdict = access(path, kRead);
    flags &= ~FS_IMMUTABLE_FL;
    ASSERT_EQ(::ioctl(file.get(), FS_IOC_SETFLAGS, &flags), 0);
    EXPECT_EQ(verdict, kDeny);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].threats.size(), 1u);
    // The cure itself worked, so the action is still 1, although the access is denied because the
    // old content is still on disk.
    EXPECT_EQ(reports()[0].threats[0].action, 1u);
}

// Calls the check directly on one end of a socket pair, with the test playing the extension on the
// other, because a real extension would not send such requests.
TEST(WorkerCheck, AMalformedRequestIsAllowedUnscanned) {
    vg_worker_set_hooks({});
    int pair[2];
    // A SOCK_SEQPACKET socket keeps message boundaries, so a short or long request arrives as one
    // message and cannot run into the next.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd workerEnd(pair[0]), extensionEnd(pair[1]);
    vg_worker_context worker;
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"too short", std::vector<std::uint8_t>(30, 0)},
        {"too long", std::vector<std::uint8_t>(kvq::KVQ_SCAN_REQUEST_MAX_SIZE + 1, 0)},
        {"path length beyond the message",
         [] {
             std::vector<std::uint8_t> bytes(kvq::kext_scan_request_size(4), 'a');
             // The message has room for a path of 4 bytes but claims 40 in the length field at
             // offset 12. Trusting that number would read past the end of the request.
             const std::uint32_t length = 40;
             std::memcpy(bytes.data() + 12, &length, 4);
             return bytes;
         }()},
        {"path without its NUL",
         [] {
             std::vector<std::uint8_t> bytes(kvq::kext_scan_request_size(4), 'a');
             // The length is right this time, but all 4 path bytes are 'a', so the last one is not
             // the terminating NUL.
             const std::uint32_t length = 4;
             std::memcpy(bytes.data() + 12, &length, 4);
             return bytes;
         }()},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::send(extensionEnd.get(), c.bytes.data(), c.bytes.size(), 0),
                  static_cast<ssize_t>(c.bytes.size()));
        EXPECT_EQ(vg_worker_check(&worker, workerEnd.get(), false), vg_check_outcome::Answered)
            << c.name;
        std::uint8_t reply[64];
        // The reply must be there when the check returns; MSG_DONTWAIT turns a missing one into a
        // failure instead of a hang. It is 25 bytes long, with the result in the last one, at
        // offset 24. The larger buffer lets an overlong reply show up in the length.
        ASSERT_EQ(::recv(extensionEnd.get(), reply, sizeof reply, MSG_DONTWAIT), 25) << c.name;
        kvq::kext_file_request_header header;
        std::memcpy(&header, reply, sizeof header);
        EXPECT_EQ(header.request, kvq::KVQ_KCTL_REQ_COMPLETE) << c.name;
        EXPECT_EQ(reply[24], kvq::KVQ_RESULT_ALLOW) << c.name;
    }
    EXPECT_EQ(worker.scanned, 0u);
    // With the other end closed there is nothing left to answer, and the check must report the end
    // of the connection rather than one more malformed request.
    extensionEnd.reset();
    EXPECT_EQ(vg_worker_check(&worker, workerEnd.get(), false), vg_check_outcome::ConnectionEnded);
}

} // namespace
} // namespace tavrel::onaccess::testing
