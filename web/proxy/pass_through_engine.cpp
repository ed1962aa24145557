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

struct PassThrough {
    ByteQueue toServer;
    ByteQueue toClient;
    bool clientEnded = false;
    bool serverEnded = false;

    static PassThrough& of(ZTKWebEngineRef engine) { return *static_cast<PassThrough*>(engine); }
};

// A side takes input only while the other peer's backlog is under the pump's threshold: the
// node then stops reading, and a peer that does not read holds back its sender.
bool roomFor(const ByteQueue& queue) {
    return queue.size() < kZTKNodeBackPressureThreshold;
}

bool clientNeedsInput(ZTKWebEngineRef e) {
    const PassThrough& self = PassThrough::of(e);
    return !self.clientEnded && roomFor(self.toServer);
}
std::size_t clientInput(ZTKWebEngineRef e, const char* bytes, std::size_t count) {
    PassThrough::of(e).toServer.append(bytes, count);
    return count;
}
bool clientHasOutput(ZTKWebEngineRef e) {
    return PassThrough::of(e).toClient.size() != 0;
}
std::size_t clientOutput(ZTKWebEngineRef e, char* buffer, std::size_t capacity) {
    return PassThrough::of(e).toClient.take(buffer, capacity);
}
void clientEos(ZTKWebEngineRef e) {
    PassThrough::of(e).clientEnded = true;
}
bool clientIsEos(ZTKWebEngineRef e) {
    const PassThrough& self = PassThrough::of(e);
    return self.serverEnded && self.toClient.size() == 0;
}
std::size_t clientBytesAvailable(ZTKWebEngineRef e) {
    return PassThrough::of(e).toClient.size();
}

bool serverNeedsInput(ZTKWebEngineRef e) {
    const PassThrough& self = PassThrough::of(e);
    return !self.serverEnded && roomFor(self.toClient);
}
std::size_t serverInput(ZTKWebEngineRef e, const char* bytes, std::size_t count) {
    PassThrough::of(e).toClient.append(bytes, count);
    return count;
}
bool serverHasOutput(ZTKWebEngineRef e) {
    return PassThrough::of(e).toServer.size() != 0;
}
std::size_t serverOutput(ZTKWebEngineRef e, char* buffer, std::size_t capacity) {
    return PassThrough::of(e).toServer.take(buffer, capacity);
}
void serverEos(ZTKWebEngineRef e) {
    PassThrough::of(e).serverEnded = true;
}
bool serverIsEos(ZTKWebEngineRef e) {
    const PassThrough& self = PassThrough::of(e);
    return self.clientEnded && self.toServer.size() == 0;
}
std::size_t serverBytesAvailable(ZTKWebEngineRef e) {
    return PassThrough::of(e).toServer.size();
}

const ZTKFilterStreamDispatch kClientSide = {
    clientNeedsInput, clientInput, clientHasOutput,      clientOutput,
    clientEos,        clientIsEos, clientBytesAvailable, serverBytesAvailable,
};
const ZTKFilterStreamDispatch kServerSide = {
    serverNeedsInput, serverInput, serverHasOutput,      serverOutput,
    serverEos,        serverIsEos, serverBytesAvailable, clientBytesAvailable,
};

} // namespace

const ZTKProxyEngineFunctions& ZTKProxyPassThroughEngineFunctions() {
    static const ZTKProxyEngineFunctions functions = {
        [] { return static_cast<ZTKWebEngineRef>(new PassThrough()); },
        [](ZTKWebEngineRef engine) { delete &PassThrough::of(engine); },
        // Nothing is looked up or scanned, so the engine needs neither address nor callbacks.
        [](ZTKWebEngineRef, const char*) {},
        [](ZTKWebEngineRef, ZTKNQXUrlCallback, void*) {},
        [](ZTKWebEngineRef, ZTKNQXIPCallback, void*) {},
        [](ZTKWebEngineRef, ZTKScanCallback, void*, std::uint64_t) {},
        [](ZTKWebEngineRef, std::uint32_t, const ScanResults*) {},
        &kClientSide,
        &kServerSide,
        [](ZTKWebEngineRef, ZTKBlockCallback, void*) {},
        [](ZTKWebEngineRef, ZTKTranslateCallback, void*) {},
    };
    return functions;
}

} // namespace tavrel::web
