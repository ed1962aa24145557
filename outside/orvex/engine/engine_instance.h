// One engine instance (TAVREL_IID_ORVEX4): its options, its registered notification host, the
// threats it accumulated, its scan context, and the slots of the engine's table that act on the
// process-wide virus data (load, version) or scan with it. Used by one thread at a time.
#pragma once

#include "outside/orvex/engine/object.h"
#include "outside/orvex/engine/options.h"
#include "outside/orvex/engine/scan_job.h"

#include <optional>
#include <string>

namespace orvex {

// Properties that later scans of the instance honour (TAVREL_IID_SCAN_CONTEXT).
class ScanContextObject final : public Object {
  public:
    static const OrvexScanContextSlots kSlots;
    void* interfaceFor(const OrvexGuid& iid) override;

    std::optional<int32_t> disinfect_;
    std::optional<int32_t> readOnly_;
    std::string url_;

  private:
    AbiHandle<OrvexScanContext> handle_{{&kSlots}, this};
};

class EngineInstance final : public Object {
  public:
    static const OrvexEngineSlots kSlots;

    EngineInstance();
    ~EngineInstance() override;
    void* interfaceFor(const OrvexGuid& iid) override;

    ORVEX_RESULT queryInterface(const OrvexGuid* iid, void** out);
    ORVEX_RESULT initialise(const char* moniker);
    ORVEX_RESULT registerNotification(const OrvexGuid* iid, void* host, void* token);
    ORVEX_RESULT version(uint32_t* version, char* dataVersion, uint32_t dataVersionSize,
                         OrvexDate* date, uint32_t* threatCount, uint32_t* extendedVersion,
                         const OrvexGuid* enumeratorIid, void** enumerator);
    ORVEX_RESULT shutdown();
    Options& options() { return options_; }
    ORVEX_RESULT disinfect(const OrvexGuid* iid, void* item);
    ORVEX_RESULT scanBuffer(const char* name, uint32_t size, void* bytes,
                            const OrvexGuid* resultsIid, void** results);
    ORVEX_RESULT scanStream(const char* name, const OrvexGuid* streamIid, void* stream,
                            const OrvexGuid* resultsIid, void** results);
    ORVEX_RESULT loadVirusData();
    ORVEX_RESULT threats(const OrvexGuid* iid, void** enumerator);
    void threatsRead() { accumulated_.clear(); }

  private:
    ScanSettings settingsFor(const DataSet& data) const;
    ORVEX_RESULT runScan(ContentSource& source, std::optional<uint64_t> declaredSize,
                         const char* name, DisinfectTarget target, void** results);
    void dropNotification();

    AbiHandle<OrvexEngine> handle_{{&kSlots}, this};
    Options options_;
    std::string moniker_;
    OrvexNotify* notify_ = nullptr; // holds a reference while registered
    void* token_ = nullptr;
    ThreatAccumulator accumulated_;
    ScanBuffers buffers_; // reused by every scan of this instance
    Ref<ScanContextObject> scanContext_;
    bool shutDown_ = false;
};

} // namespace orvex
