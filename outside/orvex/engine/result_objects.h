// The objects a scan, a version query and the threat accumulation hand to the host: result
// items (with their identity for controlled applications), error items, data-file details,
// accumulated threats with their components, and the one enumerator class that lists any of
// them.
#pragma once

#include "outside/orvex/engine/content_matcher.h"
#include "outside/orvex/engine/data_set.h"
#include "outside/orvex/engine/object.h"

#include <memory>
#include <string>
#include <vector>

namespace orvex {

// A counted reference to the host's stream, for disinfecting after the scan call returned.
class HostStreamRef {
  public:
    explicit HostStreamRef(OrvexStream* stream);
    ~HostStreamRef();
    HostStreamRef(const HostStreamRef&) = delete;
    HostStreamRef& operator=(const HostStreamRef&) = delete;
    OrvexStream* get() const { return stream_; }

  private:
    OrvexStream* stream_;
};

// Where a disinfection writes: the scanned stream, or the scanned buffer (which the caller keeps
// alive while it may disinfect).
struct DisinfectTarget {
    std::shared_ptr<HostStreamRef> stream;
    std::uint8_t* buffer = nullptr;
    std::uint64_t bufferSize = 0;
};

class ResultItem final : public Object {
  public:
    static const OrvexResultSlots kSlots;

    ResultItem(std::shared_ptr<const DataSet> data, Match match, std::string location,
               bool disinfectable, DisinfectTarget target);

    void* interfaceFor(const OrvexGuid& iid) override;
    OrvexResult* abi() { return &handle_.abi; }

    const Signature& signature() const { return data_->signatures[match_.signature]; }
    const std::string& location() const { return location_; }
    bool disinfectable() const { return disinfectable_; }
    ORVEX_RESULT disinfect();

  private:
    ORVEX_RESULT disinfectStream(OrvexStream* stream);

    AbiHandle<OrvexResult> handle_{{&kSlots}, this};
    std::shared_ptr<const DataSet> data_;
    Match match_;
    std::string location_;
    bool disinfectable_;
    DisinfectTarget target_;
};

struct IdentityData {
    std::string longName;
    std::uint32_t subtype = 0;
};
extern const OrvexIdentitySlots kIdentitySlots;
using IdentityObject = ValueObject<Object, OrvexIdentity, IdentityData, &kIdentitySlots>;

struct ErrorData {
    ORVEX_RESULT code = ORVEX_S_OK;
    std::string location;
};
extern const OrvexErrorSlots kErrorSlots;
using ErrorItem = ValueObject<Object, OrvexError, ErrorData, &kErrorSlots>;

struct JdfData {
    std::string path;
    std::uint32_t type = ORVEX_JDF_TYPE_DATA;
    std::uint32_t state = ORVEX_JDF_STATE_LOADED;
    std::uint32_t data = 0;
};
extern const OrvexJdfDetailsSlots kJdfSlots;
using JdfItem = ValueObject<Object, OrvexJdfDetails, JdfData, &kJdfSlots>;

// A multi-component threat as accumulated over the scans of one engine instance.
struct AccumulatedThreat {
    std::string name;
    std::uint32_t number = 0;
    bool disinfectable = false;
    bool rebootRequired = false;
    bool fullScanRequired = false;
    std::vector<std::string> componentLocations;
};
extern const OrvexThreatSlots kThreatSlots;
using ThreatObject = ValueObject<Object, OrvexThreat, AccumulatedThreat, &kThreatSlots>;

// The location of one component.
extern const OrvexThreatComponentSlots kComponentSlots;
using ComponentObject = ValueObject<Object, OrvexThreatComponent, std::string, &kComponentSlots>;

class Enumerator final : public Object {
  public:
    static const OrvexEnumeratorSlots kSlots;
    // iid: the enumerator's own interface; itemIid: how its items are handed out.
    Enumerator(const OrvexGuid& iid, const OrvexGuid& itemIid, std::vector<Ref<Object>> items)
        : iid_(iid), itemIid_(itemIid), items_(std::move(items)) {}
    void* interfaceFor(const OrvexGuid& iid) override;
    OrvexEnumerator* abi() { return &handle_.abi; }

    ORVEX_RESULT next(std::uint32_t count, void** items, std::uint32_t* fetched);
    void reset() { position_ = 0; }

  private:
    AbiHandle<OrvexEnumerator> handle_{{&kSlots}, this};
    OrvexGuid iid_;
    OrvexGuid itemIid_;
    std::vector<Ref<Object>> items_;
    std::size_t position_ = 0;
};

} // namespace orvex
