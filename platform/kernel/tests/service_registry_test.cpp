// The kernel's IOKit service registry: the platform's argument checks, and the order in which
// a client ends (after its running call, once, then nothing more reaches it).
#include "platform/kernel/fake/network_harness.h"
#include "platform/kernel/service_registry.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace tavrel::kernel {
namespace {

using namespace std::chrono_literals;

// A service whose one selector (0) waits until the test lets it go.
struct Gate {
    // A promise can be set once, so a Gate serves a single gated call; a second one would throw.
    std::promise<void> entered;
    std::promise<void> release;
    // Members are initialised in declaration order, so release must stay declared above this one,
    // which takes its future.
    std::shared_future<void> released{release.get_future().share()};
    // Both counters are atomic because the code under test may raise them on a thread other than
    // the one that checks them.
    std::atomic<int> ends{0};
    std::atomic<int> detaches{0};
};

// Selector 0 blocks until the gate is released and selector 1 answers at once, so a test can hold
// one call in flight and watch when the closing calls arrive.
class GateClient final : public IOUserClient {
  public:
    explicit GateClient(Gate& gate) : gate_(gate) {}
    // A false answer here is what the opener sees as kIOReturnNotPermitted.
    bool initWithTask(const Task* task, const Task*, std::uint32_t) override {
        return task != nullptr && task->uid != 77; // uid 77 is refused
    }
    bool start(IOService*) override { return true; }
    IOReturn externalMethod(std::uint32_t selector, ExternalMethodArguments& arguments,
                            const ExternalMethodDispatch*, void*, void*) override {
        // Each entry gives the function, then the scalar count and structure size expected in,
        // then those expected out. The base class checks a call against its entry before running
        // the function.
        static const ExternalMethodDispatch table[] = {
            {&GateClient::wait, 0, 0, 0, 0},
            {&GateClient::echo, 1, kIOUCVariableStructureSize, 1, kIOUCVariableStructureSize},
        };
        // The comparison keeps the index inside the table; a selector of 2 or more passes a null
        // entry and is answered kIOReturnUnsupported. Passing this as the target is what lets the
        // static wait cast it back.
        return IOUserClient::externalMethod(
            selector, arguments, selector < 2 ? &table[selector] : nullptr, this, nullptr);
    }
    IOReturn clientClose() override {
        gate_.ends += 1;
        return kIOReturnSuccess;
    }
    void detach(IOService*) override { gate_.detaches += 1; }

  private:
    static IOReturn wait(void* target, void*, ExternalMethodArguments&) {
        auto* self = static_cast<GateClient*>(target);
        // Entry is announced before blocking, so whoever waits on entered knows that the call is
        // running and not merely scheduled.
        self->gate_.entered.set_value();
        self->gate_.released.wait();
        return kIOReturnSuccess;
    }
    // Indexes the first scalar each way without looking at the counts, so it depends on the table
    // entry's demand for one of each. An input of 41 comes back as 42, with the structure copied
    // unchanged.
    static IOReturn echo(void*, void*, ExternalMethodArguments& arguments) {
        arguments.scalarOutput[0] = arguments.scalarInput[0] + 1;
        arguments.structureOutput.assign(arguments.structureInput.begin(),
                                         arguments.structureInput.end());
        return kIOReturnSuccess;
    }
    Gate& gate_;
};

class GateService final : public IOService {
  public:
    explicit GateService(Gate& gate) : IOService("GateService"), gate_(gate) {}
    // Each open gets a fresh client, but all of them share one Gate, which must therefore outlive
    // the service and its clients.
    std::unique_ptr<IOUserClient> newUserClient() override {
        return std::make_unique<GateClient>(gate_);
    }

  private:
    Gate& gate_;
};

TEST(ServiceRegistryTest, OpeningAndTheArgumentChecks) {
    Gate gate;
    GateService service(gate);
    ServiceRegistry registry;
    std::shared_ptr<UserClientConnection> client;
    EXPECT_EQ(registry.open("GateService", {1, 0}, 0, client), kIOReturnNotFound);
    ASSERT_EQ(registry.publish(service), 0);
    EXPECT_EQ(registry.publish(service), EEXIST);
    EXPECT_EQ(registry.open("GateService", {1, 77}, 0, client), kIOReturnNotPermitted);
    ASSERT_EQ(registry.open("GateService", {1, 501}, 0, client), kIOReturnSuccess);

    const std::byte bytes[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
    struct Case {
        const char* what;
        std::uint32_t selector;
        std::vector<std::uint64_t> scalars;
        std::uint32_t scalarCapacity;
        IOReturn answer;
    };
    // The failing cases each break one condition of the first: a missing input scalar, no room for
    // the output scalar, or a selector past the table. Results are compared for the successful
    // case alone.
    const Case cases[] = {
        {"echo", 1, {41}, 1, kIOReturnSuccess},
        {"no scalar", 1, {}, 1, kIOReturnBadArgument},
        {"no room for the scalar output", 1, {41}, 0, kIOReturnBadArgument},
        {"no such selector", 2, {}, 0, kIOReturnUnsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result =
            fake::callMethod(*client, c.selector, c.scalars, bytes, c.scalarCapacity, 3);
        EXPECT_EQ(result.result, c.answer);
        if (c.answer == kIOReturnSuccess) {
            EXPECT_EQ(result.scalars, std::vector<std::uint64_t>{42});
            EXPECT_EQ(result.structure, std::vector<std::byte>(bytes, bytes + 3));
        }
    }
    registry.withdraw(service);
}

TEST(ServiceRegistryTest, WithdrawingWaitsForTheRunningCallThenEndsTheClientOnce) {
    Gate gate;
    GateService service(gate);
    ServiceRegistry registry;
    ASSERT_EQ(registry.publish(service), 0);
    std::shared_ptr<UserClientConnection> client;
    ASSERT_EQ(registry.open("GateService", {1, 0}, 0, client), kIOReturnSuccess);

    // The call needs its own thread because it stays inside wait until the gate is released.
    auto running = std::async(std::launch::async, [&] { return fake::callMethod(*client, 0); });
    gate.entered.get_future().wait();
    auto withdrawing = std::async(std::launch::async, [&] { registry.withdraw(service); });
    // Withdrawal is still blocked after 100 ms, and ends is still 0, so the client was not closed
    // under its running call.
    EXPECT_EQ(withdrawing.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(gate.ends, 0);
    gate.release.set_value();
    EXPECT_EQ(running.get().result, kIOReturnSuccess);
    withdrawing.get();
    EXPECT_EQ(gate.ends, 1);
    EXPECT_EQ(gate.detaches, 1);
    // The arguments are valid for selector 1, so kIOReturnNotOpen comes from the ended client.
    // Closing it again must not raise ends to 2.
    EXPECT_EQ(fake::callMethod(*client, 1, {1}, {}, 1).result, kIOReturnNotOpen);
    client->close();
    EXPECT_EQ(gate.ends, 1);
    EXPECT_FALSE(registry.published("GateService"));
}

// A filter that counts what reaches it.
class CountingFilter final : public SocketFilterCallbacks {
  public:
    void unregistered(SocketFilterHandle) override { unregisteredCalls += 1; }
    // A nonzero answer declines the socket, so sockets of uid 0 stay unattached.
    int attach(void*&, Socket&, const SocketProcess& process) override {
        return process.uid == 0 ? 1 : 0;
    }
    void detach(void*, Socket&) override { detaches += 1; }
    void notify(void*, Socket&, SocketEvent) override {}
    int getPeerName(void*, Socket&, SocketAddress&) override { return 0; }
    // With a gate set, the callback stops here in mid-run until released. The rewritten address
    // then reaches the caller of connect through its own argument.
    int connectOut(void*, Socket&, SocketAddress& to) override {
        if (gate) {
            gate->entered.set_value();
            gate->released.wait();
        }
        to = fake::ipv4("127.0.0.1", 1);
        return 0;
    }
    std::atomic<int> unregisteredCalls{0};
    std::atomic<int> detaches{0};
    // Null means connectOut does not wait. The test sets it before starting the connecting thread,
    // so it needs no lock.
    Gate* gate = nullptr;
};

TEST(SocketFilterTableTest, UnregisteredFollowsTheLastRunningCallback) {
    SocketFilterTable table;
    CountingFilter filter;
    const SocketFilterRegistration registration{
        0x74657374, "test", SFLT_GLOBAL, PF_INET_KERNEL, SOCK_STREAM_KERNEL, IPPROTO_TCP_KERNEL};
    ASSERT_EQ(table.registerFilter(registration, filter), 0);
    EXPECT_EQ(table.registerFilter(registration, filter), EEXIST);
    const auto rootSocket =
        table.createSocket(PF_INET_KERNEL, SOCK_STREAM_KERNEL, IPPROTO_TCP_KERNEL, {"curl", 1, 0});
    EXPECT_FALSE(rootSocket->attachedTo(registration.handle));
    // Type and protocol differ from the registration, so this socket stays unattached although
    // attach would accept uid 501.
    const auto udp = table.createSocket(PF_INET_KERNEL, 2, 17, {"curl", 1, 501});
    EXPECT_FALSE(udp->attachedTo(registration.handle));
    const auto socket = table.createSocket(PF_INET_KERNEL, SOCK_STREAM_KERNEL, IPPROTO_TCP_KERNEL,
                                           {"curl", 1, 501});
    ASSERT_TRUE(socket->attachedTo(registration.handle));

    Gate gate;
    filter.gate = &gate;
    auto connecting = std::async(std::launch::async, [&] {
        SocketAddress to = fake::ipv4("10.0.0.1", 80);
        socket->connect(to);
        return fake::dottedText(to);
    });
    gate.entered.get_future().wait();
    // Unregistering returns without waiting for the blocked callback. The handle is unknown from
    // then on, hence ENOENT the second time, while the report is still owed.
    EXPECT_EQ(table.unregisterFilter(registration.handle), 0);
    EXPECT_EQ(table.unregisterFilter(registration.handle), ENOENT);
    EXPECT_EQ(filter.unregisteredCalls, 0); // a callback still runs
    gate.release.set_value();
    // The callback already running finishes normally, and its rewrite counts although the filter
    // was unregistered meanwhile.
    EXPECT_EQ(connecting.get(), "127.0.0.1:1");
    // No extra wait is needed: the report runs on the connecting thread as its callback returns,
    // before connect does, and get has already waited for that thread.
    EXPECT_EQ(filter.unregisteredCalls, 1);
    socket->close();
    EXPECT_EQ(filter.detaches, 0); // nothing reaches an unregistered filter
}

} // namespace
} // namespace tavrel::kernel
