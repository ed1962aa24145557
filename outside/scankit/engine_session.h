// One engine instance of the kit with its host objects: the kit's stream over a file descriptor
// and the kit's notification host, which records errors, hears progress and stops a scan when
// asked. Scans one open file at a time and disinfects what it found.
//
// For: the scan executor and the engine adaptor. Not for: the on-access daemon's or the engine
// scanning service's bindings, which have their own.
//
// Threads: a session is used by one thread at a time (an engine instance's rule); the loaded
// virus data is shared by all sessions of the process.
#pragma once

#include "outside/orvex/orvex_abi.h"
#include "outside/scankit/scan_configuration.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scankit {

// Fatal errors of a run (QDMEventFatalError).
inline constexpr std::uint32_t kFatalVirusData = 0;
inline constexpr std::uint32_t kFatalEngine = 1;
inline constexpr std::uint32_t kFatalStart = 2;

struct EngineThreat {
    std::string name;
    std::uint32_t type = 0;
    std::string location; // the engine's: "" the file itself, "/member" inside an archive
    bool disinfectable = false;
    bool singleComponent = true;
    bool fullScanRequired = false;
    std::optional<std::uint32_t> subtype; // controlled applications
    std::string longName;
};

struct EngineError {
    ORVEX_RESULT code = ORVEX_S_OK;
    std::string location;
};

struct EngineScanResult {
    ORVEX_RESULT result = ORVEX_S_OK;
    std::vector<EngineThreat> threats;
    std::vector<EngineError> errors;
    bool stopped = false; // the host asked the engine to stop
};

// The engine-error number of an engine result (QDMEventEngineError, 0 to 9).
std::uint32_t engineErrorNumber(ORVEX_RESULT code);

class EngineSession {
  public:
    // Answers whether the scan may go on; called by the engine at least once per MiB and per
    // archive member. kib: content read so far in this scan.
    using Progress = std::function<bool(std::uint64_t kib)>;

    // A new instance with the virus data loaded; none with the fatal error number and a reason
    // when the engine cannot be made (kFatalEngine) or its data is missing or damaged
    // (kFatalVirusData).
    static std::unique_ptr<EngineSession> create(std::uint32_t* fatalError, std::string* reason);
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    // Archive scanning (every archive type the data names) and controlled applications.
    void applyConfiguration(const QDMScanConfiguration& configuration);
    void setArchiveScanning(bool enabled);

    // Scans an open regular file from its start. The session keeps the scan's result items
    // until the next scan, for disinfect.
    EngineScanResult scanDescriptor(int descriptor, const Progress& progress);
    // Disinfects the nth threat of the latest scan through `writable`, a descriptor of the same
    // file opened for writing. True when the engine reports success.
    bool disinfect(std::size_t threatIndex, int writable);

    struct Host; // the host objects, defined with the session

  private:
    EngineSession() = default;
    void releaseItems();

    OrvexEngine* engine_ = nullptr;
    std::unique_ptr<Host> host_;
    std::vector<std::string> archiveOptions_;
    std::vector<OrvexResult*> items_; // of the latest scan, one per threat, referenced
};

} // namespace scankit
