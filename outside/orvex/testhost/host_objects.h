// Host objects for the engine's tests and benchmarks: a CIOrvexStream2 over a file descriptor,
// and a CIOrvexNotify that records what the engine tells it and answers as scripted. The
// services' real host objects live with their bindings; these serve code that drives the engine
// directly. Test code only.
#pragma once

#include "outside/orvex/orvex_abi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::testhost {

// Reads and writes the file at the stream's position with pread and pwrite. The object belongs
// to the test; the engine's references are only counted, so a test can check they are returned.
class FileStream {
  public:
    explicit FileStream(int descriptor); // borrowed, not closed
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    OrvexStream* abi() { return &handle_.abi; }

    // Reads beyond this many bytes from the start answer ORVEX_E_STREAM_READ.
    void failReadsBeyond(std::uint64_t offset) { failBeyond_ = offset; }

    std::uint32_t references() const { return references_; }
    std::uint64_t bytesRead() const { return bytesRead_; }
    std::uint32_t writes() const { return writes_; }

  private:
    struct Handle {
        OrvexStream abi;
        FileStream* owner;
    };
    static FileStream* of(OrvexStream* abi);
    static ORVEX_RESULT queryInterface(OrvexStream*, const OrvexGuid*, void**);
    static uint32_t addRef(OrvexStream*);
    static uint32_t release(OrvexStream*);
    static ORVEX_RESULT read(OrvexStream*, void*, uint32_t, uint32_t*);
    static ORVEX_RESULT write(OrvexStream*, const void*, uint32_t, uint32_t*);
    static ORVEX_RESULT seek(OrvexStream*, uint32_t, uint32_t, uint32_t, uint32_t*, uint32_t*);
    static ORVEX_RESULT length(OrvexStream*, uint32_t*, uint32_t*);
    static ORVEX_RESULT truncate(OrvexStream*, uint32_t, uint32_t);
    static const OrvexStreamSlots kSlots;

    Handle handle_;
    int descriptor_;
    std::uint64_t position_ = 0;
    std::uint32_t references_ = 1;
    std::uint64_t bytesRead_ = 0;
    std::uint32_t writes_ = 0;
    std::uint64_t failBeyond_ = UINT64_MAX;
};

// Records the callbacks and answers ORVEX_S_CONTINUE (ORVEX_S_CONTINUE_AFTER_THREAT for
// threats), or ORVEX_S_STOP from a scripted OkToContinue call on.
class NotifyHost {
  public:
    NotifyHost();
    NotifyHost(const NotifyHost&) = delete;
    NotifyHost& operator=(const NotifyHost&) = delete;

    OrvexNotify* abi() { return &handle_.abi; }

    // OkToContinue answers stop from its nth call on (1 = the first); 0 never.
    void stopFromCall(int nth) { stopFromCall_ = nth; }

    int okToContinueCalls = 0;
    std::vector<std::string> filesFound;
    std::vector<std::string> threatNames;
    std::vector<std::int32_t> errorCodes;
    std::vector<std::string> errorLocations;
    std::vector<void*> tokens;

    std::uint32_t references() const { return references_; }

  private:
    struct Handle {
        OrvexNotify abi;
        NotifyHost* owner;
    };
    static NotifyHost* of(OrvexNotify* abi);
    static ORVEX_RESULT queryInterface(OrvexNotify*, const OrvexGuid*, void**);
    static uint32_t addRef(OrvexNotify*);
    static uint32_t release(OrvexNotify*);
    static ORVEX_RESULT fileFound(OrvexNotify*, void*, const char*);
    static ORVEX_RESULT virusFound(OrvexNotify*, void*, const OrvexGuid*, void*);
    static ORVEX_RESULT errorFound(OrvexNotify*, void*, const OrvexGuid*, void*);
    static ORVEX_RESULT okToContinue(OrvexNotify*, void*, uint32_t, uint32_t, const char*);
    static ORVEX_RESULT classification(OrvexNotify*, void*, uint32_t, const char*);
    static ORVEX_RESULT streamFound(OrvexNotify*, void*, const char*);
    static const OrvexNotifySlots kSlots;

    Handle handle_;
    std::uint32_t references_ = 1;
    int stopFromCall_ = 0;
};

} // namespace orvex::testhost
