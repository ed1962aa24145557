// A scripted stand-in for the web engine, behind the same interface: it passes bytes through
// unchanged and lets a test hold them (report none available), take only part of an input,
// refuse input, or raise in any one call. Test and benchmark code only.
#pragma once

#include "web/engine/engine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace tavrel::web::testing {

class ScriptedEngine : public ZTK::Engine {
  public:
    // Bytes on their way to each peer.
    std::string toServer;
    std::string toClient;
    bool clientEnded = false;
    bool serverEnded = false;
    // Most bytes one input call takes.
    std::size_t takeLimit = std::numeric_limits<std::size_t>::max();
    // Input of a side is refused while its queue toward the other peer holds this many bytes.
    std::size_t queueLimit = std::numeric_limits<std::size_t>::max();
    // Bytes for that peer are held: none reported available, as a policy layer holds them.
    bool holdToClient = false;
    bool holdToServer = false;
    // The name of the call that raises ("clientInput", "serverIsEos", "scan_result", ...).
    std::string raiseIn;
    // Bytes handed out beyond what was reported available.
    std::size_t handedOutWhileHeld = 0;
    std::size_t calls = 0;

    // The owner's callbacks and the requests it takes (ZTK::EngineRequest bits).
    ZTK::EngineCallbacks* callbacks = nullptr;
    unsigned requests = ZTK::kEngineRequestsNone;
    std::string address;
    std::uint32_t answeredToken = 0;
    ScanResults lastAnswer{};
    std::string lastThreat;
    std::size_t answers = 0;

    ScriptedEngine() = default;
    ScriptedEngine(const ScriptedEngine&) = delete;
    ScriptedEngine& operator=(const ScriptedEngine&) = delete;

    bool takes(ZTK::EngineRequest request) const { return (requests & request) != 0; }

    ZTK::EngineSide& client() override { return client_; }
    ZTK::EngineSide& server() override { return server_; }
    void setAddress(const std::string& text) override { call("setAddress").address = text; }
    void setCallbacks(ZTK::EngineCallbacks& owner, unsigned named, std::uint64_t) override {
        ScriptedEngine& self = call("setCallbacks");
        self.callbacks = &owner;
        self.requests = named;
    }
    void scanResult(std::uint32_t token, const ScanResults& results) override {
        call("scan_result");
        answeredToken = token;
        lastAnswer = results;
        lastThreat = results.threat == nullptr ? "(null)" : results.threat;
        ++answers;
        // Held bytes go once the answer is in.
        holdToClient = false;
    }

  private:
    ScriptedEngine& call(const std::string& name) {
        ++calls;
        if (raiseIn == name) {
            throw std::runtime_error("scripted failure in " + name);
        }
        return *this;
    }

    // One hand: its input goes to the opposite peer's queue, its output comes from its own.
    class Side final : public ZTK::EngineSide {
      public:
        Side(ScriptedEngine& engine, const char* name, std::string& inbound, std::string& outbound,
             bool& ended, bool& otherEnded, bool& hold)
            : engine_(engine), name_(name), inbound_(inbound), outbound_(outbound), ended_(ended),
              otherEnded_(otherEnded), hold_(hold) {}

        bool needsInput() override {
            call("NeedsInput");
            return !ended_ && inbound_.size() < engine_.queueLimit;
        }
        std::size_t input(const char* bytes, std::size_t count) override {
            call("Input");
            const std::size_t taken = std::min(count, engine_.takeLimit);
            inbound_.append(bytes, taken);
            return taken;
        }
        void eos() override {
            call("Eos");
            ended_ = true;
        }
        bool hasOutput() override {
            call("HasOutput");
            return !outbound_.empty();
        }
        std::size_t bytesAvailable() override {
            call("BytesAvailable");
            return hold_ ? 0 : outbound_.size();
        }
        std::size_t output(char* buffer, std::size_t capacity) override {
            call("Output");
            const std::size_t count = std::min(capacity, outbound_.size());
            if (hold_) {
                engine_.handedOutWhileHeld += count;
            }
            std::memcpy(buffer, outbound_.data(), count);
            outbound_.erase(0, count);
            return count;
        }
        bool isEos() override {
            call("IsEos");
            return outbound_.empty() && otherEnded_;
        }

      private:
        void call(const char* operation) { engine_.call(name_ + operation); }

        ScriptedEngine& engine_;
        std::string name_;
        std::string& inbound_;
        std::string& outbound_;
        bool& ended_;
        bool& otherEnded_;
        bool& hold_;
    };

    Side client_{*this, "client", toServer, toClient, clientEnded, serverEnded, holdToClient};
    Side server_{*this, "server", toClient, toServer, serverEnded, clientEnded, holdToServer};
};

// A scripted engine lent to an owner that destroys the engine it is given, while the test keeps
// and reads it.
class BorrowedEngine final : public ZTK::Engine {
  public:
    explicit BorrowedEngine(ZTK::Engine& engine) : engine_(engine) {}

    ZTK::EngineSide& client() override { return engine_.client(); }
    ZTK::EngineSide& server() override { return engine_.server(); }
    void setAddress(const std::string& address) override { engine_.setAddress(address); }
    void setCallbacks(ZTK::EngineCallbacks& callbacks, unsigned requests,
                      std::uint64_t scanLimit) override {
        engine_.setCallbacks(callbacks, requests, scanLimit);
    }
    void scanResult(std::uint32_t token, const ScanResults& results) override {
        engine_.scanResult(token, results);
    }

  private:
    ZTK::Engine& engine_;
};

} // namespace tavrel::web::testing
