// Fuzzes the whole engine through its owner's interface: client and server bytes in arbitrary
// splits, end of stream on either side, the destination set late, answers to arbitrary tokens, and
// the two peers taking what the engine reports available. Only WebEngineException may escape (the
// connection then ends), and each peer receives a prefix of what the other side's input took,
// in order (no layer holds or changes bytes yet), and every byte reported available is given.

#include "web/engine/engine.h"
#include "web/engine/exception.h"
#include "web/engine/tests/lookups_only_owner.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Reads operations and their bytes from the fuzzer's input.
class Script {
  public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ == size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string bytes(std::size_t count) {
        const std::size_t take = std::min(count, size_ - at_);
        std::string text(reinterpret_cast<const char*>(data_) + at_, take);
        at_ += take;
        return text;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct Side {
    std::string pending;  // offered but not yet taken
    std::string taken;    // everything the engine took on this side
    std::string received; // everything this peer was given
    bool closed = false;
};

void offer(ZTK::EngineSide& input, Side& side) {
    if (side.pending.empty() || side.closed) {
        return;
    }
    const std::vector<char> copy(side.pending.begin(), side.pending.end());
    const std::size_t used = input.input(copy.data(), copy.size());
    check(used <= copy.size());
    side.taken.append(side.pending, 0, used);
    side.pending.erase(0, used);
}

void deliver(ZTK::EngineSide& output, Side& peer, const Side& source) {
    for (;;) {
        const std::size_t count = output.bytesAvailable();
        if (count == 0) {
            break;
        }
        std::vector<char> buffer(count);
        const std::size_t got = output.output(buffer.data(), count);
        check(got == count); // what is reported available can be taken

        peer.received.append(buffer.data(), got);
    }
    check(source.taken.starts_with(peer.received));
}

void run(ZTK::Engine& engine, Script& script) {
    Side client; // what the browser sends, and what it receives
    Side server;
    while (!script.done()) {
        const std::uint8_t op = script.byte();
        switch (op % 9) {
        case 0:
            client.pending += script.bytes(script.byte() * 8u + 1);
            offer(engine.client(), client);
            break;
        case 1:
            server.pending += script.bytes(script.byte() * 8u + 1);
            offer(engine.server(), server);
            break;
        case 2:
            engine.client().eos();
            client.closed = true;
            break;
        case 3:
            engine.server().eos();
            server.closed = true;
            break;
        case 4:
            deliver(engine.server(), server, client);
            break;
        case 5:
            deliver(engine.client(), client, server);
            break;
        case 6: {
            const ScanResults answer{script.byte() % 3u, (op & 0x10) != 0, "", 0, "", "", ""};
            try {
                engine.scanResult(script.byte(), answer);
            } catch (const ZTK::WebEngineException&) {
                // "Invalid token": the owner's mistake, not the connection's; go on.
            }
            break;
        }
        case 7:
            engine.setAddress((op & 0x10) != 0 ? "192.0.2.7" : "");
            break;
        default:
            offer(engine.client(), client);
            offer(engine.server(), server);
            check(!engine.client().isEos() || engine.client().bytesAvailable() == 0);
            break;
        }
    }
    deliver(engine.server(), server, client);
    deliver(engine.client(), client, server);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script(data, size);
    // Every lookup is started: the answers come from the script.
    enginetest::LookupsOnlyOwner owner(true);
    std::unique_ptr<ZTK::Engine> engine = ZTK::newWebEngine();
    engine->setCallbacks(owner, enginetest::LookupsOnlyOwner::kRequests, 0);
    try {
        run(*engine, script);
    } catch (const ZTK::WebEngineException&) {
        // The connection is closed; the engine must still go away cleanly.
    }
    engine.reset();
    return 0;
}
