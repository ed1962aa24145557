/*
 * Exercises the fake kernel through its public calls: control connections, injected failures and
 * hooks, vnode I/O and sysctl writes. Each test builds its own FakeKernel, so no state passes
 * between tests. In the connection test a message travels from the connection to the registered
 * control's send, which queues its reply back through the same kernel, where the test picks it up
 * from the connection.
 */
#include "platform/kernel/fake/fake_kernel.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace tavrel::kernel::fake {
namespace {

// The result borrows the characters, so the text must outlive its use; the literals and the local
// reply string passed here do.
std::span<const std::byte> bytesOf(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::string textOf(std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Answers every message by queueing it back with "echo:" in front.
class EchoControl final : public ControlCallbacks {
  public:
    explicit EchoControl(Kernel& kernel) : kernel_(kernel) {}
    // Handed to registerControl to be filled in. Replies are queued through it, so registration
    // must come before the first message.
    ControlId id = 0;
    ControlPeer lastPeer;

    int connect(const ControlPeer& peer, void*& unitInfo) override {
        lastPeer = peer;
        unitInfo = this;
        return 0;
    }
    int disconnect(ControlUnit, void*) override { return 0; }
    int send(ControlUnit unit, void*, Packet&& message) override {
        std::string reply = "echo:" + textOf(message.bytes());
        // The result of queueing is the result of send, which is how a failure injected into
        // EnqueueData reaches the sender.
        return kernel_.enqueueData(id, unit, bytesOf(reply));
    }
    int setOption(ControlUnit, void*, int, std::span<const std::byte>) override { return EPERM; }
    int getOption(ControlUnit, void*, int, std::span<std::byte>, std::size_t&) override {
        return EPERM;
    }

  private:
    Kernel& kernel_;
};

TEST(FakeKernel, ConnectionsCarryTheConnectingProcessAndCaptureReplies) {
    FakeKernel kernel;
    EchoControl control(kernel);
    ASSERT_EQ(kernel.registerControl({"com.example.echo", true, 8192, 8192}, control, control.id),
              0);

    int error = 0;
    // A registered name refuses uid 501 with EPERM, while an unknown name answers ECONNREFUSED
    // even to uid 0, so a caller can tell the two apart.
    EXPECT_EQ(kernel.connect("com.example.echo", {.pid = 7, .uid = 501}, &error), nullptr);
    EXPECT_EQ(error, EPERM);
    EXPECT_EQ(kernel.connect("com.example.none", {.pid = 7, .uid = 0}, &error), nullptr);
    EXPECT_EQ(error, ECONNREFUSED);

    auto connection = kernel.connect("com.example.echo", {.pid = 7, .uid = 0});
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(control.lastPeer.caller.pid, 7);
    EXPECT_EQ(connection->send(bytesOf("hi")), 0);
    auto reply = connection->tryReceive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(*reply), "echo:hi");

    // The control's reply fails to queue, so the history still holds just "echo:hi"; having
    // received that reply did not remove it from the history.
    kernel.failNext(FakeOperation::EnqueueData, ENOBUFS);
    EXPECT_EQ(connection->send(bytesOf("lost")), ENOBUFS);
    EXPECT_EQ(connection->history().size(), 1u);

    // A control with a live connection answers EBUSY and stays registered; the connection has to
    // go first.
    EXPECT_EQ(kernel.deregisterControl(control.id), EBUSY);
    connection->disconnect();
    EXPECT_EQ(connection->send(bytesOf("late")), ENOTCONN);
    EXPECT_EQ(kernel.deregisterControl(control.id), 0);
}

TEST(FakeKernel, InjectedFailuresCountDownAndHooksRunOnce) {
    FakeKernel kernel;
    int hooks = 0;
    kernel.beforeNext(FakeOperation::Allocate, [&] { ++hooks; });
    // The count of 2 covers the first two calls and the third succeeds. The hook fires for the
    // first call alone, so three calls leave hooks at 1.
    kernel.failNext(FakeOperation::Allocate, ENOMEM, 2);
    EXPECT_FALSE(kernel.canAllocate(8));
    EXPECT_FALSE(kernel.canAllocate(8));
    EXPECT_TRUE(kernel.canAllocate(8));
    EXPECT_EQ(hooks, 1);
}

TEST(FakeKernel, VnodesReadWriteAndResizeTheirContents) {
    FakeKernel kernel;
    auto file = kernel.makeFile("/tmp/a", "hello world");
    const Context context{.pid = 1, .credential = Credential{0}};

    std::array<std::byte, 32> buffer{};
    IoDescriptor io;
    // "hello world" has 11 bytes, so a read at offset 6 finds 5 and leaves 27 of the 32 offered.
    io.reset(6, IoDirection::Read);
    ASSERT_EQ(kernel.addIoVector(io, buffer), 0);
    ASSERT_EQ(file->read(io, context), 0);
    EXPECT_EQ(io.resid(), 32u - 5u);
    EXPECT_EQ(textOf(std::span(buffer).first(5)), "world");

    // Six bytes at offset 6 make the file "hello WORLD!", 12 bytes long; cutting it to 11 drops
    // the "!".
    std::string patch = "WORLD!";
    io.reset(6, IoDirection::Write);
    ASSERT_EQ(kernel.addIoVector(io, std::as_writable_bytes(std::span(patch))), 0);
    ASSERT_EQ(file->write(io, context), 0);
    EXPECT_EQ(io.resid(), 0u);
    ASSERT_EQ(file->setDataSize(11, context), 0);
    EXPECT_EQ(textOf(file->contents()), "hello WORLD");

    // "/tmp/a" needs 7 bytes with its NUL, so 4 are too few.
    std::array<char, 4> small{};
    std::size_t length = 0;
    EXPECT_EQ(file->path(small, length), ENOSPC);
    EXPECT_EQ(small[0], '\0');

    kernel.failNext(FakeOperation::VnodeRead, EIO);
    EXPECT_EQ(file->read(io, context), EIO);
}

TEST(FakeKernel, SysctlWritesReachTheHandlerWithTheWriter) {
    struct Handler final : SysctlHandler {
        Caller caller;
        std::array<std::byte, 4> copied{};
        int handle(SysctlRequest& request) override {
            caller = request.caller();
            return request.copyIn(copied);
        }
    } handler;
    FakeKernel kernel;
    const SysctlNode node{"machdep", "example", CTLFLAG_WR, "I", "example"};
    ASSERT_EQ(kernel.registerSysctl(node, handler), 0);
    EXPECT_EQ(kernel.sysctlWrite("machdep.example", {.pid = 9, .uid = 501}, bytesOf("abcd")), 0);
    EXPECT_EQ(handler.caller.uid, 501u);
    // The handler copies into a 4-byte array, so 2 written bytes make copyIn fail, and handle
    // passes that error on as the result of the write.
    EXPECT_EQ(kernel.sysctlWrite("machdep.example", {}, bytesOf("ab")), EINVAL);
    kernel.unregisterSysctl(node);
    EXPECT_EQ(kernel.sysctlWrite("machdep.example", {}, bytesOf("abcd")), ENOENT);
}

} // namespace
} // namespace tavrel::kernel::fake
