// Test helpers for the engine driven through its owner's interface: recording lookup callbacks,
// stub policy layers that pass bytes through and count themselves, and a driver that feeds each
// side in given pieces and pumps the way the stream pump does, taking no more than the engine
// reports available.
#pragma once

#include "web/engine/business_logic_helper.h"
#include "web/engine/exception.h"
#include "web/engine/filter.h"
#include "web/engine/web_engine.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace enginetest {

// A layer that only passes bytes through to the transaction it wraps.
class StubLayer : public ZTK::BusinessLogicTransaction {
  public:
    explicit StubLayer(std::vector<StubLayer*>& live) : live_(live) { live_.push_back(this); }
    ~StubLayer() override { std::erase(live_, this); }

    using ZTK::Transaction::left;
    using ZTK::Transaction::right;
    ZTK::Flow* left() override { return inner_->left(); }
    ZTK::Flow* right() override { return inner_->right(); }
    ZTK::HTTPParts* httpParts() override { return inner_->httpParts(); }
    void chainTransaction(std::unique_ptr<ZTK::Transaction> inner) override {
        replaceInner(inner_, std::move(inner));
    }

  private:
    std::vector<StubLayer*>& live_;
    std::unique_ptr<ZTK::Transaction> inner_;
};

struct Recorder {
    std::vector<std::string> ipLookups;
    std::vector<std::string> urlLookups;
    // Stub layers alive now, and how many of each kind were made.
    std::vector<StubLayer*> ipLayers;
    std::vector<StubLayer*> urlLayers;
    int ipLayersMade = 0;
    int urlLayersMade = 0;
};

inline bool recordIP(void* context, std::uint32_t, const char* address) {
    static_cast<Recorder*>(context)->ipLookups.emplace_back(address);
    return true;
}

inline bool recordURL(void* context, std::uint32_t, const char* url, bool) {
    static_cast<Recorder*>(context)->urlLookups.emplace_back(url);
    return true;
}

inline constexpr const char* kDestination = "192.0.2.7";

// The text of the WebEngineException the action raised; empty when it raised none.
inline std::string raisedText(const std::function<void()>& action) {
    try {
        action();
    } catch (const ZTK::WebEngineException& error) {
        return error.what();
    }
    return "";
}

// Feeds and pumps one engine. Pieces: 0 gives each input whole; n cuts it into n-byte pieces
// after a first piece that leaves the last 4096 bytes (so long inputs stay quick).
class Driver {
  public:
    enum class Address { Early, None };
    // Stubs: recording lookups and stub reputation layers, no others. Real: the engine's own
    // layers and no lookup callbacks, so the reputation layers stay out of every stack.
    enum class Layers { Stubs, Real };

    explicit Driver(Address address = Address::Early, Layers layers = Layers::Stubs)
        : engine_(std::make_unique<ZTK::WebEngine>()) {
        if (layers == Layers::Real) {
            engine_->setAddress(kDestination);
            return;
        }
        engine_->registerNQXIPCallback(recordIP, &recorder);
        engine_->registerNQXUrlCallback(recordURL, &recorder);
        ZTK::LayerFactories factories;
        factories.ipLogic = [this](ZTK::ScanServices&) {
            ++recorder.ipLayersMade;
            return std::make_unique<StubLayer>(recorder.ipLayers);
        };
        factories.urlLogic = [this](ZTK::ScanServices&) {
            ++recorder.urlLayersMade;
            return std::make_unique<StubLayer>(recorder.urlLayers);
        };
        engine().BLHelper().setLayerFactories(std::move(factories));
        if (address == Address::Early) {
            engine_->setAddress(kDestination);
        }
    }

    ZTK::WebEngine& handle() const { return *engine_; }
    ZTK::WebEngine& engine() const { return *engine_; }

    // Returns the count taken; stops at the first piece not taken whole.
    std::size_t client(const std::string& bytes, std::size_t pieceSize = 0) {
        return feed(bytes, pieceSize, engine_->client());
    }
    std::size_t server(const std::string& bytes, std::size_t pieceSize = 0) {
        return feed(bytes, pieceSize, engine_->server());
    }

    // Moves what the engine reports available to each peer, until neither side has any.
    void pump() {
        for (;;) {
            const std::size_t toServer = take(engine_->server(), sentToServer);
            const std::size_t toClient = take(engine_->client(), sentToClient);
            if (toServer == 0 && toClient == 0) {
                return;
            }
        }
    }
    void pumpServer() {
        while (take(engine_->server(), sentToServer) != 0) {
        }
    }

    Recorder recorder;
    std::string sentToServer;
    std::string sentToClient;

  private:
    std::size_t feed(const std::string& bytes, std::size_t pieceSize, ZTK::EngineSide& input) {
        std::size_t at = 0;
        if (pieceSize != 0 && bytes.size() > 4096) {
            at = bytes.size() - 4096;
            if (offer(bytes, 0, at, input) < at) {
                return at;
            }
        }
        while (at < bytes.size()) {
            const std::size_t size =
                pieceSize == 0 ? bytes.size() - at : std::min(pieceSize, bytes.size() - at);
            const std::size_t used = offer(bytes, at, size, input);
            at += used;
            if (used < size) {
                break;
            }
        }
        return at;
    }

    // A copy of exactly the piece, so that a read past it is caught by the sanitizer.
    std::size_t offer(const std::string& bytes, std::size_t at, std::size_t size,
                      ZTK::EngineSide& input) {
        const std::vector<char> copy(bytes.begin() + at, bytes.begin() + at + size);
        return input.input(copy.data(), copy.size());
    }

    std::size_t take(ZTK::EngineSide& side, std::string& sink) {
        const std::size_t count = side.bytesAvailable();
        if (count == 0) {
            return 0;
        }
        std::string buffer(count, '\0');
        const std::size_t got = side.output(buffer.data(), count);
        sink.append(buffer, 0, got);
        return got;
    }

    std::unique_ptr<ZTK::WebEngine> engine_;
};

} // namespace enginetest
