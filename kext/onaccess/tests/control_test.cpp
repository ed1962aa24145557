// The control channel: connections, the daemon's requests and their replies, failures to
// answer, load and unload.
#include "kext/onaccess/tests/kvq_test_support.h"

#include <cerrno>
#include <cstring>

namespace tavrel::kvq::testing {
namespace {

using kernel::KAUTH_RESULT_DEFER;
using kernel::KAUTH_RESULT_DENY;

// A wait that ran out shows up as EWOULDBLOCK anywhere in the accumulated log, so the answer
// covers everything since the last clearLog().
bool timed_out(const FakeKernel& kernel) {
    return kernel.logText().find("EWOULDBLOCK") != std::string::npos;
}

// Copies the bytes out because a payload inside a message need not be aligned for a 64-bit load.
// There is no bounds check: the caller must know that eight bytes follow `offset`, as in a 32-byte
// reply read at 24.
std::uint64_t u64_at(const Message& message, std::size_t offset) {
    std::uint64_t value = 0;
    std::memcpy(&value, message.data() + offset, sizeof value);
    return value;
}

TEST_F(KvqTest, OnlyTheFirstConnectionLogsTheActivation) {
    // Both ends stay in scope, so the second connection arrives while the first is still open, and
    // the exact comparison of the log shows that it added no line.
    auto first = connect();
    auto second = connect();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(kernel.logLines(),
              std::vector<std::string>{"Tavrel Anti-Virus on-access kext activated\n"});
    // The name is the one that just worked, but this caller has uid 501 where kDaemon has uid 0.
    EXPECT_EQ(kernel.connect(KVQ_CONTROL_NAME, kUser), nullptr) << "privileged control";
}

TEST_F(KvqTest, ConnectionsWithoutMemoryAreRefused) {
    struct Case {
        FakeOperation failing;
        // The complete log expected after the refusal; an empty list means that the connection is
        // refused silently.
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {FakeOperation::Allocate, {}},
        {FakeOperation::IoCreate, {"kvq: connect: uio_create failed\n"}},
    };
    for (const Case& c : cases) {
        // Clearing first lets the log be compared as a whole, without lines left by the previous
        // case.
        kernel.clearLog();
        kernel.failNext(c.failing);
        int error = 0;
        EXPECT_EQ(kernel.connect(KVQ_CONTROL_NAME, kDaemon, &error), nullptr);
        EXPECT_EQ(error, ENOMEM);
        EXPECT_EQ(kernel.logLines(), c.log);
    }
    // The refused attempts must not count as the first connection: the next good one still
    // succeeds and still logs the activation.
    EXPECT_NE(connect(), nullptr);
    EXPECT_TRUE(logged("Tavrel Anti-Virus on-access kext activated\n"));
}

TEST_F(KvqTest, SocketOptionsAreRefused) {
    // The callbacks are called directly on the extension, with no connection made beforehand, so
    // the refusal cannot depend on one.
    auto& callbacks = static_cast<kernel::ControlCallbacks&>(*extension);
    std::array<std::byte, 4> value{};
    std::size_t length = value.size();
    EXPECT_EQ(callbacks.setOption(1, nullptr, 1, value), EPERM);
    EXPECT_EQ(callbacks.getOption(1, nullptr, 1, value, length), EPERM);
}

TEST_F(KvqTest, EveryRequestIsCarriedOutAndAnswered) {
    kernel.setTimeOutsPassAtOnce(true);
    activate();
    const std::string contents = "hello world, a file to scan";
    auto file = kernel.makeFile("/tmp/sample.bin", contents);

    // This runs inside open(), once the scan request has reached the daemon end, so the requests
    // below act on the file being checked. A failed ASSERT leaves only this lambda; COMPLETE is
    // then never sent, and the expectations after open() fail as well.
    daemon->setAnswer([&](FakeConnection& end, const Message&) {
        // A missing reply becomes an empty message, so it fails the size check that follows
        // instead of dereferencing an empty optional.
        const auto transact = [&](const Message& request) {
            EXPECT_EQ(end.send(request), 0);
            return end.tryReceive().value_or(Message{});
        };
        // Five bytes from offset 6 of "hello world, ..." are "world", and the reply is the 24-byte
        // header plus those 5 bytes, 29 in all.
        Message reply = transact(file_request(KVQ_KCTL_REQ_READ, 6, 5, 1));
        ASSERT_EQ(reply.size(), 29u);
        EXPECT_EQ(reply_header(reply).error, 0u);
        EXPECT_EQ(reply_header(reply).request, KVQ_KCTL_REQ_READ);
        EXPECT_EQ(reply_header(reply).count, 5u);
        EXPECT_EQ(text_of(std::span(reply).subspan(24)), "world");

        // Offset 1000 lies far past the 27 bytes of the file. That is no error but a count of 0,
        // and the size is 24 + 1, so a reader must go by the count and not by the size.
        reply = transact(file_request(KVQ_KCTL_REQ_READ, 1000, 10, 1));
        EXPECT_EQ(reply.size(), 25u) << "nothing read still carries one byte";
        EXPECT_EQ(reply_header(reply).count, 0u);

        // The reply's count is the number of bytes written, while its size stays at 25.
        // Overwriting in place leaves the file 27 bytes long, which the GETSIZE below relies on.
        reply = transact(file_request(KVQ_KCTL_REQ_WRITE, 0, 5, bytes_of("HELLO")));
        ASSERT_EQ(reply.size(), 25u);
        EXPECT_EQ(reply_header(reply).error, 0u);
        EXPECT_EQ(reply_header(reply).request, KVQ_KCTL_REQ_WRITE);
        EXPECT_EQ(reply_header(reply).count, 5u);

        // The request asks for a length of 1, yet the answer carries the full 64-bit size: 24 + 8
        // = 32 bytes.
        reply = transact(file_request(KVQ_KCTL_REQ_GETSIZE, 0, 1, 1));
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(reply_header(reply).count, 8u);
        EXPECT_EQ(u64_at(reply, 24), contents.size());

        // The new size travels in the offset field. Cutting the file to 11 bytes keeps exactly
        // "HELLO world".
        reply = transact(file_request(KVQ_KCTL_REQ_SETSIZE, 11, 1, 1));
        ASSERT_EQ(reply.size(), 25u);
        EXPECT_EQ(reply_header(reply).error, 0u);
        EXPECT_EQ(reply_header(reply).request, KVQ_KCTL_REQ_SETSIZE);
        EXPECT_EQ(reply_header(reply).count, 1u);
        EXPECT_EQ(reply[24], std::byte{1}) << "the request's data echoed";

        // Sending still succeeds and the check goes on waiting, so the COMPLETE below is what
        // decides it.
        EXPECT_EQ(end.send(file_request(9, 0, 1, 1)), 0);
        EXPECT_EQ(end.pending(), 0u) << "an unexpected request is not answered";

        EXPECT_EQ(end.send(complete(KVQ_RESULT_DENY)), 0);
        EXPECT_EQ(end.pending(), 0u) << "COMPLETE is not answered";
    });

    // The requests before COMPLETE all carried 1 or text as data, so the denial can only come from
    // the final verdict. The contents show both edits: "HELLO" written over the start, then the
    // cut to 11 bytes.
    EXPECT_EQ(open(file), KAUTH_RESULT_DENY);
    EXPECT_EQ(text_of(file->contents()), "HELLO world");
    EXPECT_TRUE(logged("kvq: received unexpected request 9"));
    EXPECT_FALSE(timed_out(kernel)) << kernel.logText();
}

TEST_F(KvqTest, LengthsBeyondTheMessageAreaOrTheBytesCarriedAreRefused) {
    kernel.setTimeOutsPassAtOnce(true);
    activate();
    // Longer than the 9000 bytes asked for below, so a short read can only be due to the size of
    // the message area and not to the end of the file.
    const std::string contents(10000, 'c');
    auto file = kernel.makeFile("/tmp/big", contents);

    daemon->setAnswer([&](FakeConnection& end, const Message&) {
        const auto transact = [&](const Message& request) {
            EXPECT_EQ(end.send(request), 0);
            return end.tryReceive().value_or(Message{});
        };
        // A READ that is too long is shortened and not refused: the reply fills the whole message
        // area, and its count tells the daemon how much it really got.
        Message reply = transact(file_request(KVQ_KCTL_REQ_READ, 0, 9000, 1));
        EXPECT_EQ(reply.size(), KVQ_MESSAGE_AREA_SIZE);
        EXPECT_EQ(reply_header(reply).count, KVQ_MESSAGE_DATA_SIZE);

        // The length claims 10 bytes but only 3 are carried. Writing them would put bytes from
        // outside the message into the file, so nothing is written and the count is 0.
        reply = transact(file_request(KVQ_KCTL_REQ_WRITE, 0, 10, bytes_of("abc")));
        ASSERT_EQ(reply.size(), 25u);
        EXPECT_EQ(reply_header(reply).error, static_cast<std::uint32_t>(EINVAL));
        EXPECT_EQ(reply_header(reply).count, 0u);

        // The same rule holds for SETSIZE, although its new size is in the offset: a length of 5
        // with one byte carried is refused, and the file is not cut to 3 bytes.
        reply = transact(file_request(KVQ_KCTL_REQ_SETSIZE, 3, 5, 1));
        ASSERT_EQ(reply.size(), 25u);
        EXPECT_EQ(reply_header(reply).error, static_cast<std::uint32_t>(EINVAL));

        // One byte more than the area holds is the smallest message refused for its size, and it
        // has an error of its own, EMSGSIZE.
        Message oversized(KVQ_MESSAGE_AREA_SIZE + 1);
        reply = transact(oversized);
        ASSERT_EQ(reply.size(), 25u);
        EXPECT_EQ(reply_header(reply).error, static_cast<std::uint32_t>(EMSGSIZE));

        // Ten bytes cannot hold the 24-byte header, so there is no request number to act on; the
        // daemon still gets an EINVAL reply.
        reply = transact(Message(10));
        ASSERT_EQ(reply.size(), 25u);
        EXPECT_EQ(reply_header(reply).error, static_cast<std::uint32_t>(EINVAL));

        // None of the refusals ended the check, so it takes this verdict to let the open finish
        // without a time-out.
        end.send(complete(KVQ_RESULT_ALLOW));
    });

    EXPECT_EQ(open(file), KAUTH_RESULT_DEFER);
    EXPECT_TRUE(logged("kvq: read: asked to read 9000 bytes into a 8001 buffer"));
    EXPECT_EQ(text_of(file->contents()), contents) << "refused writes and sizes change nothing";
    EXPECT_FALSE(timed_out(kernel));
}

TEST_F(KvqTest, RequestsOnAnIdleEntryAreAnsweredOutOfMemory) {
    daemon = connect();
    // No file has been opened, so this connection has no check in progress and the READ has no
    // file to act on.
    ASSERT_EQ(daemon->send(file_request(KVQ_KCTL_REQ_READ, 0, 10, 1)), 0);
    auto reply = daemon->tryReceive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 25u);
    EXPECT_EQ(reply_header(*reply).error, static_cast<std::uint32_t>(ENOMEM));
    EXPECT_EQ(reply_header(*reply).count, 0u);
    // The entry's address differs from run to run, so this line is matched by a pattern and not
    // compared as text.
    EXPECT_TRUE(log_matches(
        kernel, "kvq: onaccess_send: NULL target or context; request:0 kctl_entry:0x[0-9a-f]+\n"));
    EXPECT_TRUE(logged("kvq: onaccess_send: not KVQ_KCTL_REQ_COMPLETE, return ENOMEM\n"));

    // COMPLETE needs no file, so even on an idle entry it is accepted, and it gets no reply.
    ASSERT_EQ(daemon->send(complete(KVQ_RESULT_DENY)), 0);
    EXPECT_EQ(daemon->pending(), 0u);
    EXPECT_TRUE(logged("kvq: onaccess_send: KVQ_KCTL_REQ_COMPLETE, vigimon_done()\n"));
}

TEST_F(KvqTest, VerdictsCountAsAllowUnlessTheyDeny) {
    kernel.setTimeOutsPassAtOnce(true);
    activate();
    auto file = kernel.makeFile("/tmp/f", "data");
    // Only 2 denies. 0, 3 and 7 defer just as 1 does, so an unknown verdict never blocks an
    // access.
    const std::pair<std::uint8_t, int> cases[] = {
        {0, KAUTH_RESULT_DEFER}, {1, KAUTH_RESULT_DEFER}, {2, KAUTH_RESULT_DENY},
        {3, KAUTH_RESULT_DEFER}, {7, KAUTH_RESULT_DEFER},
    };
    // The same file is opened each time and the result must follow the latest answer: 2 denies,
    // and the 3 after it defers again, so a denial does not stick.
    for (const auto& [verdict, expected] : cases) {
        answer_all(*daemon, verdict);
        EXPECT_EQ(open(file), expected) << "verdict " << int(verdict);
    }
    // A verdict of 0 left pending would have made the check wait for another.
    EXPECT_FALSE(timed_out(kernel)) << kernel.logText();
}

TEST_F(KvqTest, AFailedReplyEndsTheCheckWithTheResultSoFar) {
    kernel.setTimeOutsPassAtOnce(true);
    activate();
    auto file = kernel.makeFile("/tmp/f", "some data");
    // ENOBUFS has different values on different platforms, so its number is built into the
    // patterns, whereas ENOMEM is written out as 12.
    const std::string enobufs = std::to_string(ENOBUFS);
    struct Case {
        std::uint32_t request;
        // Sent as the request's single data byte. Except for WRITE it is the verdict the check
        // falls back on when the reply fails: 2 gives deny, while 1, 3 and 9 give defer.
        std::uint8_t provisional;
        FakeOperation failing;
        int error;
        std::string log; // a regular expression
        int expected;
    };
    const Case cases[] = {
        {KVQ_KCTL_REQ_READ, 2, FakeOperation::PacketAllocate, ENOMEM,
         "kvq: read: mbuf_allocpacket failed: 12\n", KAUTH_RESULT_DENY},
        {KVQ_KCTL_REQ_READ, 1, FakeOperation::PacketCopyIn, ENOMEM,
         "kvq: read: mbuf_copyback failed: 12\n", KAUTH_RESULT_DEFER},
        {KVQ_KCTL_REQ_READ, 2, FakeOperation::EnqueuePacket, ENOBUFS,
         "kvq: read: ctl_enqueuembuf failed: " + enobufs + "\n", KAUTH_RESULT_DENY},
        {KVQ_KCTL_REQ_READ, 9, FakeOperation::EnqueuePacket, ENOBUFS,
         "kvq: read: ctl_enqueuembuf failed: " + enobufs + "\n", KAUTH_RESULT_DEFER},
        // A disinfecting write that cannot be confirmed denies, whatever it carried.
        {KVQ_KCTL_REQ_WRITE, 1, FakeOperation::PacketAllocate, ENOMEM,
         "kvq: write: mbuf_allocpacket failed: 12\n", KAUTH_RESULT_DENY},
        {KVQ_KCTL_REQ_WRITE, 1, FakeOperation::PacketCopyIn, ENOMEM,
         "kvq: write: mbuf_copyback failed: 12\n", KAUTH_RESULT_DENY},
        {KVQ_KCTL_REQ_WRITE, 1, FakeOperation::EnqueuePacket, ENOBUFS,
         "kvq: write: ctl_enqueuembuf failed: " + enobufs + "\n", KAUTH_RESULT_DENY},
        {KVQ_KCTL_REQ_GETSIZE, 2, FakeOperation::PacketAllocate, ENOMEM,
         "kvq: 0x[0-9a-f]+ get: mbuf_allocpacket failed: 12\n", KAUTH_RESULT_DENY},
        {KVQ_KCTL_REQ_GETSIZE, 1, FakeOperation::PacketCopyIn, ENOMEM,
         "kvq: get: mbuf_copyback failed: 12\n", KAUTH_RESULT_DEFER},
        {KVQ_KCTL_REQ_GETSIZE, 2, FakeOperation::EnqueuePacket, ENOBUFS,
         "kvq: get: ctl_enqueuembuf failed: " + enobufs + "\n", KAUTH_RESULT_DENY},
        {KVQ_KCTL_REQ_SETSIZE, 2, FakeOperation::PacketAllocate, ENOMEM,
         "kvq: get: mbuf_allocpacket failed: 12\n", KAUTH_RESULT_DENY},
        {KVQ_KCTL_REQ_SETSIZE, 3, FakeOperation::EnqueuePacket, ENOBUFS,
         "kvq: get: ctl_enqueuembuf failed: " + enobufs + "\n", KAUTH_RESULT_DEFER},
    };
    for (const Case& c : cases) {
        kernel.clearLog();
        daemon->setAnswer([&](FakeConnection& end, const Message&) {
            // Armed only now that the scan request has arrived, so the operation that fails is one
            // made for the reply and not one made for the request.
            kernel.failNext(c.failing, c.error);
            // No COMPLETE follows: the failure alone must end the check. A SETSIZE keeps the
            // file's size, so that the next case's file is still worth asking about.
            const std::uint64_t offset = c.request == KVQ_KCTL_REQ_SETSIZE ? 9 : 0;
            // 9 is the length of "some data". A WRITE goes to offset 0 with one byte, which
            // changes the first character but not the size.
            end.send(file_request(c.request, offset, 1, c.provisional));
        });
        EXPECT_EQ(open(file), c.expected) << c.log;
        EXPECT_TRUE(log_matches(kernel, c.log)) << c.log << " in: " << kernel.logText();
        // A time-out here would mean that the check had outlived the failed reply and ended only
        // because its wait ran out.
        EXPECT_FALSE(timed_out(kernel)) << c.log;
    }
}

TEST_F(KvqTest, AMessageThatCannotBeReadIsAnsweredWithTheErrorOrEndsTheCheck) {
    kernel.setTimeOutsPassAtOnce(true);
    activate();
    auto file = kernel.makeFile("/tmp/f", "some data");
    daemon->setAnswer([&](FakeConnection& end, const Message&) {
        // Copying the daemon's message out fails, so its header is never seen. The reply can only
        // report the error, with a count of 0, and the check stays open for another message.
        kernel.failNext(FakeOperation::PacketCopyOut, EFAULT);
        end.send(file_request(KVQ_KCTL_REQ_READ, 0, 4, 2));
        auto reply = end.tryReceive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->size(), 25u);
        EXPECT_EQ(reply_header(*reply).error, static_cast<std::uint32_t>(EFAULT));
        EXPECT_EQ(reply_header(*reply).count, 0u);

        // When even that reply cannot be queued, the check ends with allow.
        kernel.failNext(FakeOperation::PacketCopyOut, EFAULT);
        // Both failures are armed before one send: the first makes the message unreadable, the
        // second stops the error reply from being queued.
        kernel.failNext(FakeOperation::EnqueueData, ENOBUFS);
        end.send(file_request(KVQ_KCTL_REQ_READ, 0, 4, 2));
    });
    // The lost message carried 2, which would have denied had it been read. With no verdict known,
    // the access passes.
    EXPECT_EQ(open(file), KAUTH_RESULT_DEFER);
    EXPECT_TRUE(logged("kvq: send: ctl_enqueuedata failed: " + std::to_string(ENOBUFS) + "\n"));
    EXPECT_FALSE(timed_out(kernel));
}

TEST_F(KvqTest, UnloadIsRefusedWhileADaemonIsConnected) {
    daemon = connect();
    ASSERT_EQ(command(KVQ_CMD_EXCLUDE_SELF), 0);
    // A refused stop must change nothing: the control stays registered and the sysctl still
    // carries out commands.
    EXPECT_EQ(kvq_stop(*extension), EBUSY);
    EXPECT_TRUE(kernel.controlRegistered(KVQ_CONTROL_NAME));
    EXPECT_EQ(command(KVQ_CMD_PROBE), 0);

    daemon->disconnect();
    // With the daemon gone, the kernel itself now refuses to give up the control. The sysctl must
    // still be registered after that, so that a failed unload leaves a working extension and can
    // be tried again, as the next call does.
    kernel.failNext(FakeOperation::ControlDeregister, EBUSY);
    EXPECT_EQ(kvq_stop(*extension), EBUSY);
    EXPECT_TRUE(kernel.sysctlRegistered(KVQ_SYSCTL_NAME));

    EXPECT_EQ(kvq_stop(*extension), 0);
    EXPECT_FALSE(kernel.controlRegistered(KVQ_CONTROL_NAME));
    EXPECT_FALSE(kernel.sysctlRegistered(KVQ_SYSCTL_NAME));
    EXPECT_EQ(kernel.logLines().back(), "Tavrel Anti-Virus on-access kext unloaded\n");

    // Whatever still reaches the extension lets accesses pass and is refused.
    struct Request final : kernel::SysctlRequest {
        kernel::Caller caller() const override { return kDaemon; }
        std::size_t newLength() const override { return sizeof(kext_control_command_record); }
        int copyIn(std::span<std::byte> into) override {
            std::fill(into.begin(), into.end(), std::byte{0});
            return 0;
        }
    } request;
    // The sysctl is no longer registered, so the handler and the check are called directly, as a
    // call already under way in the kernel would reach them.
    EXPECT_EQ(static_cast<kernel::SysctlHandler&>(*extension).handle(request), EPERM);
    auto file = kernel.makeFile("/tmp/f", "data");
    EXPECT_EQ(onaccessctl_check(*extension, file, {kReader.pid, {kReader.uid}}, {kReader.uid},
                                kernel::KAUTH_VNODE_READ_DATA),
              KVQ_RESULT_ALLOW);
}

// Does not use the fixture, whose SetUp loads an extension and requires that to succeed.
TEST(KvqLoad, EveryFailureIsLoggedAndLeavesNothingRegistered) {
    struct Case {
        FakeOperation failing;
        int error;
        std::vector<std::string> log;
    };
    // A failure inside onaccessctl_register() logs two lines, the cause and then the step of
    // kvq_start that gave up; an earlier failure logs one. The comparison is exact, so the order
    // counts.
    const std::vector<Case> cases = {
        {FakeOperation::LockGroupAttributes,
         ENOMEM,
         {"kvq: start: lck_grp_attr_alloc_init failed\n"}},
        {FakeOperation::LockGroup, ENOMEM, {"kvq: start: lck_grp_alloc_init failed\n"}},
        {FakeOperation::LockAttributes, ENOMEM, {"kvq: start: lck_attr_alloc_init failed\n"}},
        {FakeOperation::MallocTag, ENOMEM, {"kvq: start: OSMalloc_Tagalloc failed\n"}},
        {FakeOperation::Mutex,
         ENOMEM,
         {"kvq: register: lck_mtx_alloc_init failed\n",
          "kvq: start: onaccessctl_register() failed\n"}},
        {FakeOperation::RwLock,
         ENOMEM,
         {"kvq: register: lck_rw_alloc_init failed\n",
          "kvq: start: onaccessctl_register() failed\n"}},
        {FakeOperation::ControlRegister,
         EEXIST,
         {"kvq: register: ctl_register failed: " + std::to_string(EEXIST) + "\n",
          "kvq: start: onaccessctl_register() failed\n"}},
        {FakeOperation::SysctlRegister,
         EADDRINUSE,
         {"kvq: register: sysctl_register_oid failed: " + std::to_string(EADDRINUSE) + "\n",
          "kvq: start: onaccessctl_register() failed\n"}},
    };
    for (const Case& c : cases) {
        // A fresh kernel for each case keeps logs and registrations apart. It is declared before
        // the extension pointer and so outlives it.
        FakeKernel kernel;
        kernel.failNext(c.failing, c.error);
        kvq_extension_ptr extension;
        EXPECT_EQ(kvq_start(kernel, extension), c.error);
        EXPECT_EQ(extension, nullptr);
        EXPECT_EQ(kernel.logLines(), c.log);
        // Checked in each case, so whichever of the two was registered before the failure must
        // have been taken back.
        EXPECT_FALSE(kernel.controlRegistered(KVQ_CONTROL_NAME));
        EXPECT_FALSE(kernel.sysctlRegistered(KVQ_SYSCTL_NAME));
    }
}

} // namespace
} // namespace tavrel::kvq::testing
