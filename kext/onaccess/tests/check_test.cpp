// Interception and the file check: which accesses are held, what the daemon is asked, joins,
// waits and their time-outs, aborts, disconnections and deactivation.
#include "kext/onaccess/tests/kvq_test_support.h"

#include <cerrno>
#include <optional>
#include <regex>

namespace tavrel::kvq::testing {
namespace {

using namespace std::chrono_literals;
using kernel::KAUTH_RESULT_DEFER;
using kernel::KAUTH_RESULT_DENY;
using kernel::KAUTH_VNODE_ACCESS;
using kernel::KAUTH_VNODE_EXECUTE;
using kernel::KAUTH_VNODE_READ_DATA;
using kernel::KAUTH_VNODE_READ_EXTATTRIBUTES;
using kernel::KAUTH_VNODE_WRITE_DATA;

// Runs the extension's file check against a fake kernel with its own clock and a daemon connection
// that the test plays itself. A file access started through open_async or held() goes to the
// check, and the test either lets answer_all reply or receives the scan request and sends
// complete() with a verdict. A denial comes back as KAUTH_RESULT_DENY, while an allow, a time-out,
// an abort or a disconnection gives KAUTH_RESULT_DEFER. Tests that step by hand wait until a named
// channel has its sleeper before they advance the clock or send the next message, because an
// earlier step could overtake the check.
std::string hex_pointer(const void* pointer) {
    return kvq_pointer(pointer);
}

// Every row makes a new file and compares whether its access is held with the row's expectation.
// The bits are judged together: READ_DATA with READ_EXTATTRIBUTES is held even with attribute
// scanning off, because the data bit is enough, while KAUTH_VNODE_ACCESS added to READ_DATA turns
// a held access into one that passes.
TEST_F(KvqTest, ReadsAndExecutionsOfRegularFilesAreHeld) {
    kernel.setTimeOutsPassAtOnce(true);
    activate();
    answer_all(*daemon, KVQ_RESULT_ALLOW);
    struct Case {
        std::string_view name;
        std::uint32_t action;
        bool scan_xattr;
        bool regular;
        bool system;
        bool held;
    };
    const Case cases[] = {
        {"read", KAUTH_VNODE_READ_DATA, false, true, false, true},
        {"execute", KAUTH_VNODE_EXECUTE, false, true, false, true},
        {"attributes only", KAUTH_VNODE_READ_EXTATTRIBUTES, false, true, false, false},
        {"attributes when asked", KAUTH_VNODE_READ_EXTATTRIBUTES, true, true, false, true},
        {"read and attributes", KAUTH_VNODE_READ_DATA | KAUTH_VNODE_READ_EXTATTRIBUTES, false, true,
         false, true},
        {"write", KAUTH_VNODE_WRITE_DATA, false, true, false, false},
        {"advisory test", KAUTH_VNODE_READ_DATA | KAUTH_VNODE_ACCESS, false, true, false, false},
        {"not a regular file", KAUTH_VNODE_READ_DATA, false, false, false, false},
        {"system file", KAUTH_VNODE_READ_DATA, false, true, true, false},
    };
    for (const Case& c : cases) {
        // The setting outlasts one access, so each row sends its own command. Without it the row
        // that turns attribute scanning on would leave it on for the next row, which has to show
        // that reading data is enough by itself.
        ASSERT_EQ(command(c.scan_xattr ? KVQ_CMD_SCAN_XATTR : KVQ_CMD_SKIP_XATTR), 0);
        auto file = kernel.makeFile("/tmp/f", "data");
        file->setRegular(c.regular);
        file->setSystem(c.system);
        EXPECT_EQ(held(file, kReader, c.action), c.held) << c.name;
    }
}

TEST_F(KvqTest, TheScanRequestCarriesTheAccessAndTheWholeDigest) {
    activate();
    std::string contents(3000, 'x');
    contents.replace(0, 5, "MZ\x90\x00\x03");
    const std::string path = "/Users/ann/Downloads/tool";
    auto file = kernel.makeFile(path, contents);
    file->setChangeTime({1700000123, 42});

    auto access = open_async(file, kReader, KAUTH_VNODE_READ_DATA | KAUTH_VNODE_EXECUTE);
    const std::optional<Message> request = daemon->receive();
    ASSERT_TRUE(request);
    // The path has 25 characters, so the request is 24 + 25 + 1 + 32 = 82 bytes, and the path
    // length field says 26 because it counts the NUL.
    ASSERT_EQ(request->size(), 24 + path.size() + 1 + 32);
    const kext_scan_request_header header = scan_header(*request);
    EXPECT_EQ(header.path_length, path.size() + 1);
    EXPECT_EQ(header.pid, static_cast<std::uint32_t>(kReader.pid));
    EXPECT_EQ(header.action, KAUTH_VNODE_READ_DATA | KAUTH_VNODE_EXECUTE);
    EXPECT_EQ(scan_path(*request), path);

    // The contents are longer than the sample, so the digest covers their full size but just their
    // first 512 bytes. A change beyond the sample can show in the digest only through the size or
    // the change time.
    const auto expected = reference_digest({1700000123, 42}, contents.size(),
                                           std::string_view(contents).substr(0, 512), path);
    const auto digest = kext_scan_request_digest(*request);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, expected);
    // The id is put together by shifts, so unlike the header's other integers it does not depend
    // on the machine's byte order: digest bytes 12 34 56 78 in hex give 0x12345678.
    EXPECT_EQ(header.file_id, std::uint32_t{expected[0]} << 24 | std::uint32_t{expected[1]} << 16 |
                                  std::uint32_t{expected[2]} << 8 | expected[3]);

    ASSERT_EQ(daemon->send(complete(KVQ_RESULT_ALLOW)), 0);
    EXPECT_EQ(access.get(), KAUTH_RESULT_DEFER);
}

TEST_F(KvqTest, AFileWithoutAPathIsAskedAboutWithAnEmptyOne) {
    activate();
    auto file = kernel.makeFile("/tmp/lost", "data");
    // Unlike the failures in the next test, a failed path lookup does not let the access pass: the
    // file is still asked about, and its digest is taken over an empty path.
    kernel.failNext(FakeOperation::VnodePath, ENOENT);
    auto access = open_async(file);
    const std::optional<Message> request = daemon->receive();
    ASSERT_TRUE(request);
    // 24 + 1 + 32 = 57 bytes: the path length is 0, yet its single NUL still takes a byte, so the
    // digest starts at offset 25.
    ASSERT_EQ(request->size(), KVQ_SCAN_REQUEST_MIN_SIZE);
    EXPECT_EQ(scan_header(*request).path_length, 0u);
    EXPECT_EQ((*request)[24], std::byte{0});
    const auto digest = kext_scan_request_digest(*request);
    ASSERT_TRUE(digest);
    // No change time is set on this file, so the seconds and nanoseconds here have to equal those
    // makeFile gives a new file.
    EXPECT_EQ(*digest, reference_digest(kernel::TimeSpec{1700000000, 123456789}, 4, "data", ""));
    ASSERT_EQ(daemon->send(complete(KVQ_RESULT_DENY)), 0);
    EXPECT_EQ(access.get(), KAUTH_RESULT_DENY);
}

// Preparation fails open: with an error at one of the listed steps the access goes through
// unscanned, although a daemon is connected and would answer. The loop opens the same file twice,
// once with the failure and once without, so an entry left taken by the failed check would show in
// the second open.
TEST_F(KvqTest, FailuresWhilePreparingTheRequestLetTheAccessPass) {
    kernel.setTimeOutsPassAtOnce(true);
    activate();
    answer_all(*daemon, KVQ_RESULT_ALLOW);
    auto file = kernel.makeFile("/tmp/f", "data");
    struct Case {
        // Dereferenced in the loop without a test, so a row has to name an operation.
        std::optional<FakeOperation> failing;
        int error;
        // Looked for in the kernel log only when the row gives a line; the other failures are
        // judged by the access result alone.
        std::string log;
    };
    const Case cases[] = {
        {FakeOperation::VnodeGetAttributes, EIO, ""},
        {FakeOperation::IoAddVector, ENOMEM, "kvq: check: uio_addiov failed\n"},
        {FakeOperation::VnodeRead, EIO, ""},
        {FakeOperation::PacketAllocate, ENOMEM, "kvq: check: mbuf_allocpacket failed: 12\n"},
        {FakeOperation::PacketCopyIn, ENOMEM, "kvq: check: mbuf_copyback failed: 12\n"},
        {FakeOperation::EnqueuePacket, ENOBUFS,
         "kvq: check: ctl_enqueuembuf failed: " + std::to_string(ENOBUFS) + "\n"},
    };
    for (const Case& c : cases) {
        kernel.clearLog();
        kernel.failNext(*c.failing, c.error);
        EXPECT_FALSE(held(file)) << c.log;
        if (!c.log.empty()) {
            EXPECT_TRUE(logged(c.log)) << kernel.logText();
        }
        // The entry is free again for the next check.
        EXPECT_TRUE(held(file)) << c.log;
    }
    EXPECT_FALSE(held(kernel.makeFile("/tmp/empty", ""))) << "a file of size 0 is never sent";
    // A wait that runs out logs EWOULDBLOCK. The log is cleared at the start of each case, so this
    // covers the last case and the empty file: neither may have slept until its time-out.
    EXPECT_EQ(kernel.logText().find("EWOULDBLOCK"), std::string::npos);
}

TEST_F(KvqTest, NetworkVolumesAreSkippedOnlyWhenAsked) {
    activate();
    answer_all(*daemon, KVQ_RESULT_ALLOW);
    auto file = kernel.makeFile("/Volumes/share/f", "data");
    file->setLocal(false);
    // Held before the test sends a network command, so scanning network volumes is what applies
    // after activation.
    EXPECT_TRUE(held(file));
    ASSERT_EQ(command(KVQ_CMD_SKIP_NETWORK), 0);
    EXPECT_FALSE(held(file));
    EXPECT_TRUE(held(kernel.makeFile("/tmp/local", "data")));
    ASSERT_EQ(command(KVQ_CMD_SCAN_NETWORK), 0);
    EXPECT_TRUE(held(file));
}

TEST_F(KvqTest, PathRulesSkipFilesForTheirProcesses) {
    activate();
    answer_all(*daemon, KVQ_RESULT_ALLOW);
    ASSERT_EQ(command(KVQ_CMD_ADD_PATH_RULE, kDaemon, "/tmp/*"), 0);
    ASSERT_EQ(command(KVQ_CMD_ADD_PATH_RULE, kDaemon, ""), 0);
    auto backup = kernel.makeFile("/.MobileBackups/Computer/x", "data");
    // The test adds no rule for this path, so the skip comes from a rule already in place after
    // activation. That rule depends on the caller: root's access passes, and the same file is held
    // for kReader.
    EXPECT_FALSE(held(backup, kRootReader));
    EXPECT_TRUE(held(backup, kReader));
    EXPECT_FALSE(held(kernel.makeFile("/Library/Caches/com.tavrel.dzr/x", "data"), kReader));
    EXPECT_FALSE(held(kernel.makeFile("/tmp/a", "data")));
    EXPECT_TRUE(held(kernel.makeFile("/tmp/a/b", "data")));
}

// The second access joins the scan in progress instead of asking again: it sleeps on a channel of
// its own, and a single COMPLETE gives both the same verdict.
TEST_F(KvqTest, TwoAccessesOfOneFileShareOneScan) {
    activate();
    auto file = kernel.makeFile("/tmp/shared", "data");
    auto first = open_async(file, kReader);
    ASSERT_TRUE(daemon->receive());
    ASSERT_TRUE(kernel.waitForSleepers("onaccessctl_scan"));
    auto second = open_async(file, kRootReader);
    // The verdict may go out only once the second access sleeps. If it went earlier, the scan
    // could end first, and the second access would send a request of its own that nobody here
    // answers.
    ASSERT_TRUE(kernel.waitForSleepers("onaccessctl_thread"));

    ASSERT_EQ(daemon->send(complete(KVQ_RESULT_DENY)), 0);
    EXPECT_EQ(first.get(), KAUTH_RESULT_DENY);
    EXPECT_EQ(second.get(), KAUTH_RESULT_DENY);
    EXPECT_EQ(daemon->history().size(), 1u);
}

// Threads of one process share its id: another thread of the accessing process, like any other
// process, waits for the verdict while the extension reads the file for the daemon.
TEST_F(KvqTest, TheDaemonsIoHoldsEveryAccessIncludingTheAccessingProcesssOtherThreads) {
    activate();
    auto file = kernel.makeFile("/tmp/read-for", "data");
    auto access = open_async(file, kReader);
    ASSERT_TRUE(daemon->receive());
    ASSERT_TRUE(kernel.waitForSleepers("onaccessctl_scan"));

    // Declared outside the hook, which assigns them by reference, because they are read after the
    // hook has returned.
    std::future<int> sibling_thread;
    std::future<int> root_access;
    // The check's own read for the digest was over when the scan request arrived, so the next
    // VnodeRead is the one made for the daemon's READ. Both opens thus start while the extension
    // is reading, and the hook does not let that read go on until both sleep.
    kernel.beforeNext(FakeOperation::VnodeRead, [&] {
        sibling_thread = open_async(file, kReader);
        root_access = open_async(file, kRootReader);
        EXPECT_TRUE(kernel.waitForSleepers("onaccessctl_thread", 2));
    });
    ASSERT_EQ(daemon->send(file_request(KVQ_KCTL_REQ_READ, 0, 4, 1)), 0);
    auto reply = daemon->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_header(*reply).count, 4u);
    // Polls without blocking: a timeout status means the access has no result yet. A finished READ
    // must not release the waiters; that is left to COMPLETE.
    EXPECT_EQ(sibling_thread.wait_for(0s), std::future_status::timeout)
        << "held after the read too";

    ASSERT_EQ(daemon->send(complete(KVQ_RESULT_DENY)), 0);
    EXPECT_EQ(access.get(), KAUTH_RESULT_DENY);
    EXPECT_EQ(sibling_thread.get(), KAUTH_RESULT_DENY) << "the accessing process's other thread";
    EXPECT_EQ(root_access.get(), KAUTH_RESULT_DENY) << "root waits like anybody else";
}

TEST_F(KvqTest, AVerdictThatNeverComesCostsOneWaitAndTheLateOneRecyclesTheEntry) {
    activate();
    auto file = kernel.makeFile("/tmp/slow", "data");
    auto access = open_async(file);
    ASSERT_TRUE(daemon->receive());
    ASSERT_TRUE(kernel.waitForSleepers("onaccessctl_scan"));
    // The wait for a verdict lasts 600 seconds. At 599 the access still sleeps, and one more
    // second ends it with DEFER, so a silent daemon delays an access but does not block it for
    // good.
    kernel.advance(599s);
    EXPECT_EQ(kernel.sleeperCount("onaccessctl_scan"), 1u);
    kernel.advance(1s);
    EXPECT_EQ(access.get(), KAUTH_RESULT_DEFER);
    const std::string vnode = hex_pointer(file.get());
    EXPECT_TRUE(log_matches(kernel, "kvq: \\[EWOULDBLOCK\\]\\[vnode:" + vnode +
                                        "\\]\\[original:" + vnode +
                                        "\\]\\[callback: 0 count:0 \\] "
                                        "onaccessctl_check:[0-9]+ result:0 "
                                        "disconnected:0\n"))
        << kernel.logText();
    EXPECT_TRUE(logged("kvq: current scan list:\n"));

    // The entry waits for the daemon without its file.
    ASSERT_EQ(daemon->send(file_request(KVQ_KCTL_REQ_READ, 0, 4, 1)), 0);
    auto reply = daemon->tryReceive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_header(*reply).error, static_cast<std::uint32_t>(ENOMEM));
    // This verdict is too late for the access, which has its answer, but it still ends the
    // daemon's work on the entry. One connection brings one entry, and until it is handed back the
    // open below would have to wait for a free one.
    ASSERT_EQ(daemon->send(complete(KVQ_RESULT_DENY)), 0);

    answer_all(*daemon, KVQ_RESULT_DENY);
    EXPECT_EQ(open(file), KAUTH_RESULT_DENY) << "the entry is free again";
}

TEST_F(KvqTest, AnAccessWaitsForAFreeEntryOnlyOnce) {
    activate();
    auto busy = kernel.makeFile("/tmp/busy", "data");
    auto first = open_async(busy);
    ASSERT_TRUE(daemon->receive());
    ASSERT_TRUE(kernel.waitForSleepers("onaccessctl_scan"));
    // In seconds: the first check sleeps from 0 and gives up at 600; the second starts to wait for
    // an entry at 300 and gives up at 900. The first access leaving at 600 does not help the
    // second, since the entry is not handed back without the daemon.
    kernel.advance(300s);
    auto second = open_async(kernel.makeFile("/tmp/other", "data"), kRootReader);
    ASSERT_TRUE(kernel.waitForSleepers("onaccessctl_avail"));

    kernel.advance(300s); // the first check gives up; its entry waits for the daemon
    EXPECT_EQ(first.get(), KAUTH_RESULT_DEFER);
    EXPECT_EQ(kernel.sleeperCount("onaccessctl_avail"), 1u);
    kernel.advance(300s);
    EXPECT_EQ(second.get(), KAUTH_RESULT_DEFER);
    EXPECT_TRUE(log_matches(kernel, "kvq: \\[EWOULDBLOCK\\] onaccessctl_check:[0-9]+ \n"));
}

TEST_F(KvqTest, TheLastDaemonLeavingEndsEveryWait) {
    activate();
    auto first = open_async(kernel.makeFile("/tmp/busy", "data"));
    ASSERT_TRUE(daemon->receive());
    ASSERT_TRUE(kernel.waitForSleepers("onaccessctl_scan"));
    auto second = open_async(kernel.makeFile("/tmp/other", "data"), kRootReader);
    ASSERT_TRUE(kernel.waitForSleepers("onaccessctl_avail"));

    // Wakes sleepers on both channels, the check that waits for its verdict and the one that waits
    // for an entry. That no EWOULDBLOCK line is logged shows they were woken and did not time out.
    daemon->disconnect();
    EXPECT_EQ(first.get(), KAUTH_RESULT_DEFER);
    EXPECT_EQ(second.get(), KAUTH_RESULT_DEFER);
    EXPECT_FALSE(kernel.listening());
    EXPECT_EQ(kernel.logText().find("EWOULDBLOCK"), std::string::npos);
    // Called directly because the listener is gone, so an ordinary open would not reach the check.
    // The answer is ALLOW and not KVQ_RESULT_NONE.
    EXPECT_EQ(onaccessctl_check(*extension, kernel.makeFile("/tmp/x", "data"),
                                {kReader.pid, {kReader.uid}}, {kReader.uid}, KAUTH_VNODE_READ_DATA),
              KVQ_RESULT_ALLOW)
        << "with no daemon a check lets the access pass at once";
}

// A request of the daemon that arrives while a check prepares its scan request (a late one of
// the entry's previous check) is answered from an area of its own: the scan request is intact.
TEST_F(KvqTest, ARequestWhileTheScanRequestIsPreparedLeavesItIntact) {
    activate();
    // Fills the whole message area, 24 + 8001 = 8025 bytes, so a request written over the scan
    // request being prepared would leave X bytes across its path and fail the checks below.
    const std::string filler(KVQ_MESSAGE_DATA_SIZE, 'X');
    kernel.beforeNext(FakeOperation::VnodeRead, [&] {
        ASSERT_EQ(daemon->send(file_request(KVQ_KCTL_REQ_GETSIZE, 0, 0, bytes_of(filler))), 0);
    });
    auto access = open_async(kernel.makeFile("/tmp/prepared", "data"));
    // The reply comes first because the GETSIZE is sent from within the check's read, before the
    // scan request is queued.
    const auto reply = daemon->receive();
    const auto request = daemon->receive();
    // Sent before the messages are examined: a failing ASSERT leaves the test at once, and the
    // access would otherwise remain held without a verdict.
    ASSERT_EQ(daemon->send(complete(KVQ_RESULT_DENY)), 0);
    EXPECT_EQ(access.get(), KAUTH_RESULT_DENY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_header(*reply).request, KVQ_KCTL_REQ_GETSIZE);
    ASSERT_TRUE(request);
    EXPECT_EQ(scan_path(*request), "/tmp/prepared");
    // sizeof a string literal counts its NUL, as the path length does: 13 characters give 14.
    EXPECT_EQ(scan_header(*request).path_length, sizeof "/tmp/prepared");
}

// The connection goes away after the check has begun but before its request is queued. The check
// has to notice this after its read, since a request to a closed connection would never get a
// verdict.
TEST_F(KvqTest, ADisconnectWhileTheRequestIsPreparedDropsIt) {
    activate();
    kernel.beforeNext(FakeOperation::VnodeRead, [&] { daemon->disconnect(); });
    EXPECT_EQ(open(kernel.makeFile("/tmp/f", "data")), KAUTH_RESULT_DEFER);
    EXPECT_TRUE(daemon->history().empty());
    EXPECT_FALSE(kernel.listening());
}

// An abort differs from a time-out in what the entry keeps. After a time-out the daemon's READ
// gets ENOMEM, because the entry no longer has the file; after an abort the same READ still
// returns 4 bytes.
TEST_F(KvqTest, AbortLetsHeldAccessesGoAndTheLateVerdictRecyclesTheEntry) {
    activate();
    auto file = kernel.makeFile("/tmp/aborted", "data");
    auto access = open_async(file);
    ASSERT_TRUE(daemon->receive());
    ASSERT_TRUE(kernel.waitForSleepers("onaccessctl_scan"));
    ASSERT_EQ(command(KVQ_CMD_ABORT), 0);
    EXPECT_EQ(access.get(), KAUTH_RESULT_DEFER);

    // The entry keeps its file until the daemon is done with it.
    ASSERT_EQ(daemon->send(file_request(KVQ_KCTL_REQ_READ, 0, 4, 1)), 0);
    auto reply = daemon->tryReceive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_header(*reply).error, 0u);
    EXPECT_EQ(reply_header(*reply).count, 4u);
    ASSERT_EQ(daemon->send(complete(KVQ_RESULT_DENY)), 0);
    EXPECT_TRUE(logged("kvq: Vigimon has recovered for " + hex_pointer(file.get()) + "\n"));

    answer_all(*daemon, KVQ_RESULT_DENY);
    EXPECT_EQ(open(file), KAUTH_RESULT_DENY) << "the entry is free again";
}

TEST_F(KvqTest, AJoinThatTimesOutLeavesTheCheckBeingPreparedAlone) {
    activate();
    auto file = kernel.makeFile("/tmp/prepared", "data");
    // Runs inside the first access's check, just before its request is queued, and keeps it there
    // while a second access joins and uses up its 600 seconds. The first is not sleeping at that
    // point, so the advance costs it none of its own wait.
    kernel.beforeNext(FakeOperation::EnqueuePacket, [&] {
        auto joined = open_async(file, kRootReader);
        ASSERT_TRUE(kernel.waitForSleepers("onaccessctl_thread"));
        kernel.advance(600s);
        EXPECT_EQ(joined.get(), KAUTH_RESULT_DEFER);
    });
    auto access = open_async(file);
    ASSERT_TRUE(daemon->receive());
    EXPECT_TRUE(log_matches(kernel, "kvq: \\[EWOULDBLOCK\\]\\[vnode:" + hex_pointer(file.get()) +
                                        "\\] onaccessctl_check:[0-9]+ \n"))
        << kernel.logText();
    // Logged because the joined access gave up while the check was still being set up. Its
    // time-out must not free the entry, or the verdict below would find nobody waiting.
    EXPECT_TRUE(logged("kvq: vigimon_done in setup\n"));

    ASSERT_TRUE(kernel.waitForSleepers("onaccessctl_scan"));
    ASSERT_EQ(daemon->send(complete(KVQ_RESULT_DENY)), 0);
    EXPECT_EQ(access.get(), KAUTH_RESULT_DENY) << "the verdict still reaches the first access";
}

TEST_F(KvqTest, DeactivationWaitsForChecksThenGivesUpWithTheDump) {
    activate();
    // The newest connection's entry is taken first; the daemon's stays free.
    auto busy = connect();
    auto file = kernel.makeFile("/tmp/dumped", "data");
    auto access = open_async(file);
    ASSERT_TRUE(busy->receive());
    ASSERT_TRUE(kernel.waitForSleepers("onaccessctl_scan"));
    kernel.clearLog();

    const auto before = kernel.uptime();
    // Answers 0 although a check is still in progress. The test does not advance the clock here,
    // so the 10 seconds that pass are the deactivation's own wait for that check.
    EXPECT_EQ(command(KVQ_CMD_DEACTIVATE), 0);
    EXPECT_EQ(kernel.uptime() - before, 10s);
    EXPECT_FALSE(kernel.listening());

    const auto lines = kernel.logLines();
    ASSERT_EQ(lines.size(), 4u) << kernel.logText();
    EXPECT_EQ(lines[0], "kvq: deactivating event listener failed\n");
    EXPECT_EQ(lines[1], "kvq: current scan list:\n");
    // The result is 0 because the verdict is still pending, and the one waiter is the held access
    // itself.
    const std::regex entry(
        "kvq: \\(pid 300 \\[reader\\], vnode " + hex_pointer(file.get()) +
        " \\[/tmp/dumped\\], \\[context 0x[0-9a-f]+\\] \\[result 0\\] "
        "\\[setup 0\\] \\[disconnected 0\\] \\[vfsbusy 0\\]\\) - 1 waiter\\(s\\)\n");
    EXPECT_TRUE(std::regex_match(lines[2], entry)) << lines[2];
    // Two connections give two entries; the held check has one of them, which leaves the daemon's.
    EXPECT_EQ(lines[3], "kvq: available kctl entries: 1\n");

    // The check in progress still gets its verdict.
    ASSERT_EQ(busy->send(complete(KVQ_RESULT_DENY)), 0);
    EXPECT_EQ(access.get(), KAUTH_RESULT_DENY);
}

} // namespace
} // namespace tavrel::kvq::testing
