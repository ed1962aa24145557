// A scripted stand-in for the web engine, driven through the same C-function shapes: it passes
// bytes through unchanged and lets a test hold them (report none available), take only part of
// an input, refuse input, or raise in any one call. Test and benchmark code only.
#pragma once

#include "web/engine/ztk_web_engine.h"
#include "web/pump/filter_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace tavrel::web::testing {

struct ScriptedEngine {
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

    ZTKNQXUrlCallback urlCallback = nullptr;
    void* urlContext = nullptr;
    ZTKNQXIPCallback ipCallback = nullptr;
    void* ipContext = nullptr;
    ZTKScanCallback scanCallback = nullptr;
    void* scanContext = nullptr;
    std::string address;
    std::uint32_t answeredToken = 0;
    ScanResults lastAnswer{};
    std::string lastThreat;
    std::size_t answers = 0;

    ZTKWebEngineRef ref() { return this; }

    static ScriptedEngine& of(ZTKWebEngineRef engine) {
        return *static_cast<ScriptedEngine*>(engine);
    }
    static ScriptedEngine& call(ZTKWebEngineRef engine, const char* name) {
        ScriptedEngine& self = of(engine);
        ++self.calls;
        if (self.raiseIn == name) {
            throw std::runtime_error(std::string("scripted failure in ") + name);
        }
        return self;
    }
    static std::size_t take(std::string& from, char* buffer, std::size_t capacity) {
        const std::size_t count = std::min(capacity, from.size());
        std::memcpy(buffer, from.data(), count);
        from.erase(0, count);
        return count;
    }

    static bool clientNeedsInput(ZTKWebEngineRef e) {
        ScriptedEngine& self = call(e, "clientNeedsInput");
        return !self.clientEnded && self.toServer.size() < self.queueLimit;
    }
    static std::size_t clientInput(ZTKWebEngineRef e, const char* bytes, std::size_t count) {
        ScriptedEngine& self = call(e, "clientInput");
        const std::size_t taken = std::min(count, self.takeLimit);
        self.toServer.append(bytes, taken);
        return taken;
    }
    static bool clientHasOutput(ZTKWebEngineRef e) {
        return !call(e, "clientHasOutput").toClient.empty();
    }
    static std::size_t clientOutput(ZTKWebEngineRef e, char* buffer, std::size_t capacity) {
        ScriptedEngine& self = call(e, "clientOutput");
        if (self.holdToClient) {
            self.handedOutWhileHeld += std::min(capacity, self.toClient.size());
        }
        return take(self.toClient, buffer, capacity);
    }
    static void clientEos(ZTKWebEngineRef e) { call(e, "clientEos").clientEnded = true; }
    static bool clientIsEos(ZTKWebEngineRef e) {
        ScriptedEngine& self = call(e, "clientIsEos");
        return self.toClient.empty() && self.serverEnded;
    }
    static std::size_t clientBytesAvailable(ZTKWebEngineRef e) {
        ScriptedEngine& self = call(e, "clientBytesAvailable");
        return self.holdToClient ? 0 : self.toClient.size();
    }

    static bool serverNeedsInput(ZTKWebEngineRef e) {
        ScriptedEngine& self = call(e, "serverNeedsInput");
        return !self.serverEnded && self.toClient.size() < self.queueLimit;
    }
    static std::size_t serverInput(ZTKWebEngineRef e, const char* bytes, std::size_t count) {
        ScriptedEngine& self = call(e, "serverInput");
        const std::size_t taken = std::min(count, self.takeLimit);
        self.toClient.append(bytes, taken);
        return taken;
    }
    static bool serverHasOutput(ZTKWebEngineRef e) {
        return !call(e, "serverHasOutput").toServer.empty();
    }
    static std::size_t serverOutput(ZTKWebEngineRef e, char* buffer, std::size_t capacity) {
        ScriptedEngine& self = call(e, "serverOutput");
        if (self.holdToServer) {
            self.handedOutWhileHeld += std::min(capacity, self.toServer.size());
        }
        return take(self.toServer, buffer, capacity);
    }
    static void serverEos(ZTKWebEngineRef e) { call(e, "serverEos").serverEnded = true; }
    static bool serverIsEos(ZTKWebEngineRef e) {
        ScriptedEngine& self = call(e, "serverIsEos");
        return self.toServer.empty() && self.clientEnded;
    }
    static std::size_t serverBytesAvailable(ZTKWebEngineRef e) {
        ScriptedEngine& self = call(e, "serverBytesAvailable");
        return self.holdToServer ? 0 : self.toServer.size();
    }

    static void setAddress(ZTKWebEngineRef e, const char* text) {
        call(e, "setAddress").address = text == nullptr ? "" : text;
    }
    static void registerNQXUrlCallback(ZTKWebEngineRef e, ZTKNQXUrlCallback callback,
                                       void* context) {
        ScriptedEngine& self = call(e, "registerNQXUrlCallback");
        self.urlCallback = callback;
        self.urlContext = context;
    }
    static void registerNQXIPCallback(ZTKWebEngineRef e, ZTKNQXIPCallback callback, void* context) {
        ScriptedEngine& self = call(e, "registerNQXIPCallback");
        self.ipCallback = callback;
        self.ipContext = context;
    }
    static void registerScanCallback(ZTKWebEngineRef e, ZTKScanCallback callback, void* context,
                                     std::uint64_t) {
        ScriptedEngine& self = call(e, "registerScanCallback");
        self.scanCallback = callback;
        self.scanContext = context;
    }
    static void scanResult(ZTKWebEngineRef e, std::uint32_t token, const ScanResults* results) {
        ScriptedEngine& self = call(e, "scan_result");
        self.answeredToken = token;
        self.lastAnswer = *results;
        self.lastThreat = results->threat == nullptr ? "(null)" : results->threat;
        ++self.answers;
        // Held bytes go once the answer is in.
        self.holdToClient = false;
    }

    static const ZTKFilterStreamDispatch& dispatch(int type) {
        static const ZTKFilterStreamDispatch client = {
            clientNeedsInput, clientInput, clientHasOutput,      clientOutput,
            clientEos,        clientIsEos, clientBytesAvailable, serverBytesAvailable,
        };
        static const ZTKFilterStreamDispatch server = {
            serverNeedsInput, serverInput, serverHasOutput,      serverOutput,
            serverEos,        serverIsEos, serverBytesAvailable, clientBytesAvailable,
        };
        return type == kZTKFilterStreamTypeServer ? server : client;
    }
};

} // namespace tavrel::web::testing
