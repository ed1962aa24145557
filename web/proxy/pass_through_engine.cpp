#include "web/proxy/pass_through_engine.h"

#include "web/pump/pump_constants.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tavrel::web {
namespace {

// Bytes on their way to one peer; taken from the front without moving the rest each time.
class ByteQueue {
  public:
    std::size_t size() const { return bytes_.size() - consumed_; }
    void append(const char* data, std::size_t count) {
        if (consumed_ == bytes_.size()) {
            bytes_.clear();
            consumed_ = 0;
        }
        bytes_.append(data, count);
    }
    std::size_t take(char* buffer, std::size_t capacity) {
        const std::size_t count = std::min(capacity, size());
        std::memcpy(buffer, bytes_.data() + consumed_, count);
        consumed_ += count;
        // Compacts once the dead front outweighs what is left, so memory follows the backlog.
        if (consumed_ > bytes_.size() / 2) {
            bytes_.erase(0, consumed_);
            consumed_ = 0;
        }
        return count;
    }

  private:
    std::string bytes_;
    std::size_t consumed_ = 0;
};

// A side takes input only while the other peer's backlog is under the pump's threshold: the
// node then stops reading, and a peer that does not read holds back its sender.
bool roomFor(const ByteQueue& queue) {
    return queue.size() < kZTKNodeBackPressureThreshold;
}

// One hand: its input is queued for the opposite peer, its output is what the opposite hand
// queued for this one.
class Side final : public ZTK::EngineSide {
  public:
    Side(ByteQueue& inbound, ByteQueue& outbound, bool& ended, bool& otherEnded)
        : inbound_(inbound), outbound_(outbound), ended_(ended), otherEnded_(otherEnded) {}

    bool needsInput() override { return !ended_ && roomFor(inbound_); }
    std::size_t input(const char* bytes, std::size_t count) override {
        inbound_.append(bytes, count);
        return count;
    }
    void eos() override { ended_ = true; }
    bool hasOutput() override { return outbound_.size() != 0; }
    std::size_t bytesAvailable() override { return outbound_.size(); }
    std::size_t output(char* buffer, std::size_t capacity) override {
        return outbound_.take(buffer, capacity);
    }
    bool isEos() override { return otherEnded_ && outbound_.size() == 0; }

  private:
    ByteQueue& inbound_;
    ByteQueue& outbound_;
    bool& ended_;
    bool& otherEnded_;
};

class PassThrough final : public ZTK::Engine {
  public:
    ZTK::EngineSide& client() override { return client_; }
    ZTK::EngineSide& server() override { return server_; }
    // Nothing is looked up or scanned, so the engine needs neither address nor callbacks.
    void setAddress(const std::string&) override {}
    void setCallbacks(ZTK::EngineCallbacks&, unsigned, std::uint64_t) override {}
    void scanResult(std::uint32_t, const ScanResults&) override {}

  private:
    ByteQueue toServer_;
    ByteQueue toClient_;
    bool clientEnded_ = false;
    bool serverEnded_ = false;
    Side client_{toServer_, toClient_, clientEnded_, serverEnded_};
    Side server_{toClient_, toServer_, serverEnded_, clientEnded_};
};

} // namespace

ZTKProxyEngineFactory ZTKProxyPassThroughEngineFactory() {
    return [] { return std::make_unique<PassThrough>(); };
}

} // namespace tavrel::web
