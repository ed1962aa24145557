// ZTK::Engine: the web engine as the connection proxy and its stream pump see it. "Client" is
// the engine's left hand (the browser's bytes go in, the bytes for the browser come out),
// "server" its right hand. The engine asks its owner for lookups, scans, block reports and
// translations through ZTK::EngineCallbacks, and the owner hands every answer back with
// scanResult under the token of the request. The web engine is one implementation
// (newWebEngine); tests and benchmarks script others.
//
// Nothing here catches: an exception raised inside the engine (ZTK::WebEngineException and the
// standard ones) passes to the caller, who guards every call.
// Threads: one at a time, the thread that drives the engine; callbacks are called on it,
// synchronously, inside the engine's operations.
// Not for: sockets (web/pump/), or the engine's layers (web/engine/web_engine.h and below).
#pragma once

#include "web/engine/scan_services.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ZTK {

// One hand of an engine.
class EngineSide {
  public:
    virtual bool needsInput() = 0;
    // The count the engine took; the caller offers the rest again later.
    virtual std::size_t input(const char* bytes, std::size_t count) = 0;
    // No more input comes on this hand.
    virtual void eos() = 0;
    // Output is pending, possibly held back: bytesAvailable may still be 0.
    virtual bool hasOutput() = 0;
    // How many bytes output may give now; callers take no more than this.
    virtual std::size_t bytesAvailable() = 0;
    virtual std::size_t output(char* buffer, std::size_t capacity) = 0;
    // False while bytes for this hand's peer are pending; then whether the other hand is closed.
    virtual bool isEos() = 0;

  protected:
    ~EngineSide() = default;
};

// What an engine asks of its owner. Each request answers whether it was started; its answer
// then comes back through Engine::scanResult under the token.
class EngineCallbacks {
  public:
    virtual bool nqxUrlLookup(std::uint32_t token, const char* url, bool lookUpPrivate) = 0;
    virtual bool nqxIPLookup(std::uint32_t token, const char* address) = 0;
    virtual bool scanContent(std::uint32_t token, const char* bytes, std::uint64_t count,
                             const char* name) = 0;
    virtual bool didBlock(const ScanResults& results, const char* blockedUrl,
                          const char* referrer) = 0;
    // The text of key in the languages as a C string cut to the buffer; the count written,
    // without its NUL.
    virtual std::size_t translate(char* buffer, std::size_t capacity, const char* languages,
                                  const char* key) = 0;

  protected:
    ~EngineCallbacks() = default;
};

// The requests an owner takes, as bits: the engine makes none of the others (without a lookup
// of a kind, for example, the layer that would ask it stays out of the chain).
enum EngineRequest : unsigned {
    kEngineRequestsNone = 0,
    kEngineRequestURLLookup = 1u << 0,
    kEngineRequestIPLookup = 1u << 1,
    kEngineRequestContentScan = 1u << 2,
    kEngineRequestBlockReport = 1u << 3,
    kEngineRequestTranslation = 1u << 4,
    kEngineRequestsAll = (1u << 5) - 1,
};

class Engine {
  public:
    virtual ~Engine();

    virtual EngineSide& client() = 0;
    virtual EngineSide& server() = 0;

    // The destination's address; "" when unknown.
    virtual void setAddress(const std::string& address) = 0;
    // The requests named in `requests` go to callbacks from now on, and no others are made; the
    // callbacks outlive the engine or are set again. A scan limit of 0 keeps the current maximum
    // content scan size.
    virtual void setCallbacks(EngineCallbacks& callbacks, unsigned requests,
                              std::uint64_t scanLimit) = 0;
    // Hands an answer to the request under this token.
    virtual void scanResult(std::uint32_t token, const ScanResults& results) = 0;
};

std::unique_ptr<Engine> newWebEngine();

// Reads the magic file for content type detection, for every engine of the process; a file that
// cannot be read leaves detection to its text tests.
void setMagicPath(const char* path);

} // namespace ZTK
