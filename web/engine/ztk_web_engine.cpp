/*
 * Bridges the C interface to the C++ filter. A handle is a ZTK::WebEngine pointer with its type
 * removed; the functions that take one cast it back and forward to that object, client calls to
 * its left hand and server calls to its right. The two end-of-stream tests differ in that they
 * consult both hands. Nothing is stored here, so the engine holds all connection state, from
 * newZTKWebEngine until deleteZTKWebEngine.
 */
#include "web/engine/ztk_web_engine.h"

#include "web/engine/magic.h"
#include "web/engine/web_engine.h"

namespace {

// The cast from void* neither checks the type nor adjusts the address. WebEngine has two base
// classes, so a handle made from a Filter or Engine pointer could point at the wrong part of the
// object. A null handle must not get here, since it is dereferenced.
ZTK::WebEngine& engineOf(ZTKWebEngineRef engine) {
    return *static_cast<ZTK::WebEngine*>(engine);
}

} // namespace

extern "C" {

ZTKWebEngineRef newZTKWebEngine() {
    return new ZTK::WebEngine();
}

// Casts before deleting because a void pointer carries no destructor to run. A null handle does
// nothing here, unlike in the other calls.
void deleteZTKWebEngine(ZTKWebEngineRef engine) {
    delete static_cast<ZTK::WebEngine*>(engine);
}

bool ZTKisBroken(ZTKWebEngineRef engine) {
    return engineOf(engine).isBroken();
}

void ZTKsetAddress(ZTKWebEngineRef engine, const char* address) {
    // Building a std::string from a null pointer is undefined, so null becomes an empty address.
    engineOf(engine).setAddress(address == nullptr ? "" : address);
}

bool ZTKclientNeedsInput(ZTKWebEngineRef engine) {
    return engineOf(engine).left()->needsInput();
}

std::size_t ZTKclientInput(ZTKWebEngineRef engine, const char* bytes, std::size_t count) {
    return engineOf(engine).left()->input(bytes, count);
}

void ZTKclientEos(ZTKWebEngineRef engine) {
    engineOf(engine).left()->eos();
}

std::size_t ZTKclientBytesAvailable(ZTKWebEngineRef engine) {
    return engineOf(engine).left()->bytesAvailable();
}

bool ZTKclientHasOutput(ZTKWebEngineRef engine) {
    return engineOf(engine).left()->hasOutput();
}

std::size_t ZTKclientOutput(ZTKWebEngineRef engine, char* buffer, std::size_t capacity) {
    return engineOf(engine).left()->output(buffer, capacity);
}

bool ZTKclientIsEos(ZTKWebEngineRef engine) {
    ZTK::WebEngine& filter = engineOf(engine);
    // Bytes for the client come in through the right hand, so the client's stream is over once
    // none are waiting on the left and the right hand takes no more.
    return !filter.left()->hasOutput() && !filter.right()->needsInput();
}

bool ZTKserverNeedsInput(ZTKWebEngineRef engine) {
    return engineOf(engine).right()->needsInput();
}

std::size_t ZTKserverInput(ZTKWebEngineRef engine, const char* bytes, std::size_t count) {
    return engineOf(engine).right()->input(bytes, count);
}

void ZTKserverEos(ZTKWebEngineRef engine) {
    engineOf(engine).right()->eos();
}

std::size_t ZTKserverBytesAvailable(ZTKWebEngineRef engine) {
    return engineOf(engine).right()->bytesAvailable();
}

bool ZTKserverHasOutput(ZTKWebEngineRef engine) {
    return engineOf(engine).right()->hasOutput();
}

std::size_t ZTKserverOutput(ZTKWebEngineRef engine, char* buffer, std::size_t capacity) {
    return engineOf(engine).right()->output(buffer, capacity);
}

bool ZTKserverIsEos(ZTKWebEngineRef engine) {
    ZTK::WebEngine& filter = engineOf(engine);
    return !filter.right()->hasOutput() && !filter.left()->needsInput();
}

void ZTKregisterNQXIPCallback(ZTKWebEngineRef engine, ZTKNQXIPCallback callback, void* context) {
    engineOf(engine).registerNQXIPCallback(callback, context);
}

void ZTKregisterNQXUrlCallback(ZTKWebEngineRef engine, ZTKNQXUrlCallback callback, void* context) {
    engineOf(engine).registerNQXUrlCallback(callback, context);
}

void ZTKregisterScanCallback(ZTKWebEngineRef engine, ZTKScanCallback callback, void* context,
                             std::uint64_t limit) {
    engineOf(engine).registerScanCallback(callback, context, limit);
}

void ZTKregisterTranslateCallback(ZTKWebEngineRef engine, ZTKTranslateCallback callback,
                                  void* context) {
    engineOf(engine).registerTranslateCallback(callback, context);
}

void ZTKregisterBlockCallback(ZTKWebEngineRef engine, ZTKBlockCallback callback, void* context) {
    engineOf(engine).registerBlockCallback(callback, context);
}

void ZTKscan_result(ZTKWebEngineRef engine, std::uint32_t token, const ScanResults* results) {
    engineOf(engine).scan_result(token, results);
}

// Takes no handle because the path goes to the shared statics, not to one engine.
void ZTKsetMagicPath(const char* path) {
    ZTK::Statics::getStatics().setMagicPath(path);
}

} // extern "C"
