// The web engine's C interface: what the connection proxy and its stream pump call. "Client"
// is the engine's left hand (the browser's bytes go in, the bytes for the browser come out),
// "server" its right hand. Nothing here catches: an exception raised inside the engine
// (ZTK::WebEngineException and the standard ones) passes to the caller, who guards every call.
// Not for: C callers (the callers are C++; the linkage only fixes the names).
#pragma once

#include "web/engine/scan_services.h"

#include <cstddef>
#include <cstdint>

// An opaque pointer to a ZTK::WebEngine.
typedef void* ZTKWebEngineRef;

typedef bool (*ZTKNQXIPCallback)(void* context, std::uint32_t token, const char* address);
typedef bool (*ZTKNQXUrlCallback)(void* context, std::uint32_t token, const char* url,
                                  bool lookUpPrivate);
typedef bool (*ZTKScanCallback)(void* context, std::uint32_t token, const char* bytes,
                                std::uint64_t count, const char* name);
typedef std::size_t (*ZTKTranslateCallback)(void* context, char* buffer, std::size_t capacity,
                                            const char* languages, const char* key);
typedef bool (*ZTKBlockCallback)(void* context, const ScanResults* results, const char* blockedUrl,
                                 const char* referrer);

extern "C" {

ZTKWebEngineRef newZTKWebEngine();
void deleteZTKWebEngine(ZTKWebEngineRef engine);
bool ZTKisBroken(ZTKWebEngineRef engine);
void ZTKsetAddress(ZTKWebEngineRef engine, const char* address);

bool ZTKclientNeedsInput(ZTKWebEngineRef engine);
std::size_t ZTKclientInput(ZTKWebEngineRef engine, const char* bytes, std::size_t count);
void ZTKclientEos(ZTKWebEngineRef engine);
std::size_t ZTKclientBytesAvailable(ZTKWebEngineRef engine);
bool ZTKclientHasOutput(ZTKWebEngineRef engine);
std::size_t ZTKclientOutput(ZTKWebEngineRef engine, char* buffer, std::size_t capacity);
// False while bytes for the client are pending; then whether the server side is closed.
bool ZTKclientIsEos(ZTKWebEngineRef engine);

bool ZTKserverNeedsInput(ZTKWebEngineRef engine);
std::size_t ZTKserverInput(ZTKWebEngineRef engine, const char* bytes, std::size_t count);
void ZTKserverEos(ZTKWebEngineRef engine);
std::size_t ZTKserverBytesAvailable(ZTKWebEngineRef engine);
bool ZTKserverHasOutput(ZTKWebEngineRef engine);
std::size_t ZTKserverOutput(ZTKWebEngineRef engine, char* buffer, std::size_t capacity);
bool ZTKserverIsEos(ZTKWebEngineRef engine);

void ZTKregisterNQXIPCallback(ZTKWebEngineRef engine, ZTKNQXIPCallback callback, void* context);
void ZTKregisterNQXUrlCallback(ZTKWebEngineRef engine, ZTKNQXUrlCallback callback, void* context);
// A limit of 0 keeps the current maximum content scan size.
void ZTKregisterScanCallback(ZTKWebEngineRef engine, ZTKScanCallback callback, void* context,
                             std::uint64_t limit);
void ZTKregisterTranslateCallback(ZTKWebEngineRef engine, ZTKTranslateCallback callback,
                                  void* context);
void ZTKregisterBlockCallback(ZTKWebEngineRef engine, ZTKBlockCallback callback, void* context);
void ZTKscan_result(ZTKWebEngineRef engine, std::uint32_t token, const ScanResults* results);
// Reads the magic file for content type detection, for every engine of the process; a file that
// cannot be read leaves detection to its text tests.
void ZTKsetMagicPath(const char* path);

} // extern "C"
