/*
 * Connects the engine's C function tables to C++ objects: a slot call is first resolved to its
 * EngineInstance or ScanContextObject, and an object that cannot be resolved is answered with
 * ORVEX_E_INVALIDARG. A scan checks its arguments, wraps the content in a source and passes it to
 * runScan, which turns the shared data set, the instance's options and its scan context into the
 * settings of one ScanJob. Accumulated threats belong to the instance and outlast a scan until
 * ThreatsRead or shutdown clears them. Virus data must be loaded before a version query or a scan
 * can succeed, and after shutdown runScan refuses further scans.
 */
#include "outside/orvex/engine/engine_instance.h"

#include "outside/orvex/engine/content_source.h"
#include "outside/orvex/engine/data_loader.h"
#include "outside/orvex/engine/result_objects.h"

#include <cstring>
#include <ctime>

namespace orvex {

namespace {

// Counts characters without the terminator, so a moniker of 255 characters is accepted and one of
// 256 is refused.
constexpr std::size_t kLongestMoniker = 255;

// The callers in this file rule out a null first argument before they compare, and new callers
// should do the same.
bool is(const OrvexGuid* a, const OrvexGuid& b) {
    return orvex_guid_equal(a, &b) != 0;
}

EngineInstance* engineOf(OrvexEngine* abi) {
    return implementationOf<EngineInstance>(abi);
}

// Each slot checks its object and forwards to the instance.
template <auto Method, class... Args> ORVEX_RESULT forward(OrvexEngine* abi, Args... args) {
    EngineInstance* engine = engineOf(abi);
    // The null test has to come before the member call, since the object pointer comes straight
    // from the host. Arguments are passed on unchecked, so each method validates its own.
    return engine == nullptr ? ORVEX_E_INVALIDARG : (engine->*Method)(args...);
}

ORVEX_RESULT engineQueryInterface(OrvexEngine* abi, const OrvexGuid* iid, void** out) {
    return forward<&EngineInstance::queryInterface>(abi, iid, out);
}
ORVEX_RESULT engineInitialise(OrvexEngine* abi, const char* moniker) {
    return forward<&EngineInstance::initialise>(abi, moniker);
}
ORVEX_RESULT engineRegister(OrvexEngine* abi, const OrvexGuid* iid, void* host, void* token) {
    return forward<&EngineInstance::registerNotification>(abi, iid, host, token);
}
ORVEX_RESULT engineVersion(OrvexEngine* abi, uint32_t* version, char* dataVersion,
                           uint32_t dataVersionSize, OrvexDate* date, uint32_t* threatCount,
                           uint32_t* extendedVersion, const OrvexGuid* enumeratorIid,
                           void** enumerator) {
    // The argument order must match EngineInstance::version exactly: several parameters are plain
    // uint32_t pointers, and swapping two of them would still compile.
    return forward<&EngineInstance::version>(abi, version, dataVersion, dataVersionSize, date,
                                             threatCount, extendedVersion, enumeratorIid,
                                             enumerator);
}
ORVEX_RESULT engineShutdown(OrvexEngine* abi) {
    return forward<&EngineInstance::shutdown>(abi);
}
ORVEX_RESULT engineDefaults(OrvexEngine* abi) {
    EngineInstance* engine = engineOf(abi);
    if (engine == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    // Acts on the options directly and leaves the scan context, the accumulated threats and the
    // registered host as they are.
    engine->options().setDefaults();
    return ORVEX_S_OK;
}
ORVEX_RESULT engineSetConfig(OrvexEngine* abi, const char* name, uint32_t type, const char* value) {
    EngineInstance* engine = engineOf(abi);
    return engine == nullptr ? ORVEX_E_INVALIDARG : engine->options().set(name, type, value);
}
// The type argument is ignored: the value is fetched as text whatever type the host names.
ORVEX_RESULT engineGetConfig(OrvexEngine* abi, const char* name, uint32_t, uint32_t size,
                             char* buffer, uint32_t* length) {
    EngineInstance* engine = engineOf(abi);
    if (engine == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    std::string value;
    const ORVEX_RESULT result = engine->options().get(name, &value);
    // A negative result from the lookup is returned without touching the host's buffer. Otherwise
    // copyText decides the outcome from the buffer size, and a non-negative code from the lookup
    // is not passed on.
    return result < 0 ? result : copyText(value, size, buffer, length);
}
ORVEX_RESULT engineDisinfect(OrvexEngine* abi, const OrvexGuid* iid, void* item) {
    return forward<&EngineInstance::disinfect>(abi, iid, item);
}
ORVEX_RESULT engineScanBuffer(OrvexEngine* abi, const char* name, uint32_t size, void* bytes,
                              const OrvexGuid* resultsIid, void** results) {
    return forward<&EngineInstance::scanBuffer>(abi, name, size, bytes, resultsIid, results);
}
ORVEX_RESULT engineScanStream(OrvexEngine* abi, const char* name, const OrvexGuid* streamIid,
                              void* stream, const OrvexGuid* resultsIid, void** results) {
    return forward<&EngineInstance::scanStream>(abi, name, streamIid, stream, resultsIid, results);
}
ORVEX_RESULT engineLoad(OrvexEngine* abi) {
    return forward<&EngineInstance::loadVirusData>(abi);
}
ORVEX_RESULT engineThreats(OrvexEngine* abi, const OrvexGuid* iid, void** enumerator) {
    return forward<&EngineInstance::threats>(abi, iid, enumerator);
}
ORVEX_RESULT engineThreatsRead(OrvexEngine* abi) {
    EngineInstance* engine = engineOf(abi);
    if (engine == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    // Clears the instance's list of threats. GetThreats leaves that list alone, so a host that
    // reads without this call gets the same threats again next time.
    engine->threatsRead();
    return ORVEX_S_OK;
}

// ---- scan context ----

ScanContextObject* contextOf(OrvexScanContext* abi) {
    return implementationOf<ScanContextObject>(abi);
}

// Starts a fresh set of scan properties. The reserved argument must be null, and the only
// interface accepted is the properties one.
ORVEX_RESULT contextPrepare(OrvexScanContext* abi, const OrvexGuid* iid, void* reserved) {
    ScanContextObject* context = contextOf(abi);
    if (context == nullptr || iid == nullptr || reserved != nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    if (!is(iid, TAVREL_IID_ORVEXPROPERTIES)) {
        return ORVEX_E_NOINTERFACE;
    }
    // The numbers go back to unset, not to zero, because settingsFor treats the two differently:
    // an unset Disinfect counts as 1 and allows disinfection, while a stored 0 forbids it.
    context->disinfect_.reset();
    context->readOnly_.reset();
    context->url_.clear();
    return ORVEX_S_OK;
}

ORVEX_RESULT contextNumber(OrvexScanContext* abi, const char* name, int32_t value) {
    ScanContextObject* context = contextOf(abi);
    if (context == nullptr || name == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    // Names are matched case-sensitively and values are stored without a range check. settingsFor
    // only compares them with zero, so a Disinfect of 5 acts like 1.
    if (std::strcmp(name, "Disinfect") == 0) {
        context->disinfect_ = value;
    } else if (std::strcmp(name, "ReadOnly") == 0) {
        context->readOnly_ = value;
    } else {
        return ORVEX_E_OPTION_UNSUPPORTED;
    }
    return ORVEX_S_OK;
}

ORVEX_RESULT contextText(OrvexScanContext* abi, const char* name, const char* value) {
    ScanContextObject* context = contextOf(abi);
    // A null value must be refused here because assigning a null character pointer to a
    // std::string is undefined behaviour.
    if (context == nullptr || name == nullptr || value == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    if (std::strcmp(name, "Scan/Extn/Url") != 0) {
        return ORVEX_E_OPTION_UNSUPPORTED;
    }
    context->url_ = value;
    return ORVEX_S_OK;
}

} // namespace

// Designated initialisers must follow the declaration order of the slots, and that order is what a
// host calls by. Reserved slots get notImplemented so that a call through them returns instead of
// jumping through a null pointer.
const OrvexScanContextSlots ScanContextObject::kSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ScanContextObject, OrvexScanContext),
    .PrepareProperties = guarded<contextPrepare>,
    .reserved4 = notImplemented,
    .SetNumberProperty = guarded<contextNumber>,
    .SetTextProperty = guarded<contextText>,
};

// Both accepted interfaces yield the same address, as COM expects of one object's identity. Null
// means the interface is not supported.
void* ScanContextObject::interfaceFor(const OrvexGuid& iid) {
    return is(&iid, IID_IUnknown) || is(&iid, TAVREL_IID_SCAN_CONTEXT) ? &handle_.abi : nullptr;
}

// As in the scan context's table, position matters: moving, adding or dropping a slot would send
// hosts to the wrong function. A slot left out here would be null, so unused ones are filled in
// explicitly.
const OrvexEngineSlots EngineInstance::kSlots = {
    .QueryInterface = guarded<engineQueryInterface>,
    .AddRef = addRefSlot<EngineInstance, OrvexEngine>,
    .Release = releaseSlot<EngineInstance, OrvexEngine>,
    .reserved3 = notImplemented,
    .InitialiseWithMoniker = guarded<engineInitialise>,
    .RegisterNotification = guarded<engineRegister>,
    .GetVirusEngineVersion = guarded<engineVersion>,
    .Shutdown = guarded<engineShutdown>,
    .SetConfigDefaults = guarded<engineDefaults>,
    .reserved9 = notImplemented,
    .reserved10 = notImplemented,
    .reserved11 = notImplemented,
    .SetConfigValue = guarded<engineSetConfig>,
    .GetConfigValue = guarded<engineGetConfig>,
    .reserved14 = notImplemented,
    .reserved15 = notImplemented,
    .reserved16 = notImplemented,
    .reserved17 = notImplemented,
    .reserved18 = notImplemented,
    .reserved19 = notImplemented,
    .reserved20 = notImplemented,
    .Disinfect = guarded<engineDisinfect>,
    .ScanBuffer = guarded<engineScanBuffer>,
    .reserved23 = notImplemented,
    .ScanStream = guarded<engineScanStream>,
    .reserved25 = notImplemented,
    .reserved26 = notImplemented,
    .reserved27 = notImplemented,
    .LoadVirusData = guarded<engineLoad>,
    .reserved29 = notImplemented,
    .GetThreats = guarded<engineThreats>,
    .ThreatsRead = guarded<engineThreatsRead>,
};

// The scan context is created together with the engine, which is why settingsFor and
// queryInterface can dereference scanContext_ without a null test.
EngineInstance::EngineInstance() : scanContext_(makeObject<ScanContextObject>()) {}

EngineInstance::~EngineInstance() {
    // Releases the host's reference when the engine goes away without a shutdown. After a shutdown
    // notify_ is already null and this does nothing.
    dropNotification();
}

void* EngineInstance::interfaceFor(const OrvexGuid& iid) {
    return is(&iid, IID_IUnknown) || is(&iid, TAVREL_IID_ORVEX4) ? &handle_.abi : nullptr;
}

ORVEX_RESULT EngineInstance::queryInterface(const OrvexGuid* iid, void** out) {
    // The scan context is an object of its own, so interfaceFor cannot answer for it. Repeated
    // requests reach the same scanContext_, whose properties settingsFor reads at the start of
    // each scan.
    if (iid != nullptr && is(iid, TAVREL_IID_SCAN_CONTEXT)) {
        return handOut(*scanContext_, iid, out);
    }
    return handOut(*this, iid, out);
}

ORVEX_RESULT EngineInstance::initialise(const char* moniker) {
    // The null test must stay first because strlen needs a valid string. A refused moniker leaves
    // the earlier one in place.
    if (moniker == nullptr || std::strlen(moniker) > kLongestMoniker) {
        return ORVEX_E_INVALIDARG;
    }
    moniker_ = moniker;
    return ORVEX_S_OK;
}

ORVEX_RESULT EngineInstance::registerNotification(const OrvexGuid* iid, void* host, void* token) {
    // The token may be null: it is only kept and passed to the scan job next to the host pointer.
    if (iid == nullptr || host == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    if (!is(iid, TAVREL_IID_SKORLNOTIFY2) && !is(iid, TAVREL_IID_SKORLNOTIFY3)) {
        return ORVEX_E_NOINTERFACE;
    }
    auto* notify = static_cast<OrvexNotify*>(host);
    // The new reference is taken before the old one is dropped. If a host registers the same
    // object again and the engine holds its last reference, the reverse order would destroy it
    // before it is stored.
    notify->slots->AddRef(notify);
    dropNotification();
    notify_ = notify;
    token_ = token;
    return ORVEX_S_OK;
}

void EngineInstance::dropNotification() {
    // Resetting the pointer after the release makes a second call harmless, which shutdown
    // followed by the destructor relies on.
    if (notify_ != nullptr) {
        notify_->slots->Release(notify_);
        notify_ = nullptr;
        token_ = nullptr;
    }
}

// Fills in whatever the host asked for: apart from the version itself, each output may be null and
// is then skipped. An enumerator request also needs an interface id.
ORVEX_RESULT EngineInstance::version(uint32_t* version, char* dataVersion, uint32_t dataVersionSize,
                                     OrvexDate* date, uint32_t* threatCount,
                                     uint32_t* extendedVersion, const OrvexGuid* enumeratorIid,
                                     void** enumerator) {
    if (version == nullptr || (enumerator != nullptr && enumeratorIid == nullptr)) {
        return ORVEX_E_INVALIDARG;
    }
    if (enumerator != nullptr) {
        *enumerator = nullptr;
        // The enumerator's interface is checked before any data is looked up, so a wrong id gives
        // ORVEX_E_NOINTERFACE even when nothing is loaded.
        if (!is(enumeratorIid, TAVREL_IID_ENUM_JDFDETAILS)) {
            return ORVEX_E_NOINTERFACE;
        }
    }
    // Holding this shared pointer keeps one data set alive for the whole call, so the version,
    // date and file list agree even if a reload swaps in another set meanwhile.
    const std::shared_ptr<const DataSet> data = currentDataSet();
    if (!data) {
        return ORVEX_E_MAIN_DATA_MISSING;
    }
    if (dataVersion != nullptr) {
        // The text is copied before the numeric outputs are written, so a failed copy, whose code
        // is returned as it is, leaves those outputs untouched.
        const ORVEX_RESULT copied =
            copyText(data->dataVersion, dataVersionSize, dataVersion, nullptr);
        if (copied < 0) {
            return copied;
        }
    }
    *version = static_cast<uint32_t>(kEngineVersion.major) << 16 |
               static_cast<uint32_t>(kEngineVersion.minor);
    if (extendedVersion != nullptr) {
        *extendedVersion = kExtendedEngineVersion;
    }
    if (date != nullptr) {
        const CalendarDate& released = data->releaseDate;
        date->year = static_cast<uint16_t>(released.year);
        date->month = static_cast<uint16_t>(released.month);
        date->day = static_cast<uint16_t>(released.day);
        // 1970-01-01 was a Thursday.
        date->weekday = static_cast<uint16_t>((daysSinceEpoch(released) + 4) % 7);
    }
    if (threatCount != nullptr) {
        *threatCount = data->threatCount;
    }
    if (enumerator == nullptr) {
        return ORVEX_S_OK;
    }
    // Lists one item per data file in load order and the container last. The container's count
    // field holds the number of files, not signatures: two files give three items, the last with
    // count 2.
    std::vector<Ref<Object>> items;
    for (const DataFileState& file : data->files) {
        items.push_back(
            makeObject<JdfItem>(TAVREL_IID_JDFDETAILS, JdfData{file.path, ORVEX_JDF_TYPE_DATA,
                                                               file.state, file.signatureCount}));
    }
    items.push_back(makeObject<JdfItem>(TAVREL_IID_JDFDETAILS,
                                        JdfData{data->containerPath, ORVEX_JDF_TYPE_CONTAINER,
                                                ORVEX_JDF_STATE_LOADED,
                                                static_cast<uint32_t>(data->files.size())}));
    auto list =
        makeObject<Enumerator>(TAVREL_IID_ENUM_JDFDETAILS, TAVREL_IID_JDFDETAILS, std::move(items));
    return handOut(*list, enumeratorIid, enumerator);
}

// The object itself stays valid until its last reference is released. Calling this twice does no
// harm, and no method sets shutDown_ back to false, so a host needs a new instance to scan again.
ORVEX_RESULT EngineInstance::shutdown() {
    dropNotification();
    accumulated_.clear();
    shutDown_ = true;
    return ORVEX_S_OK;
}

ORVEX_RESULT EngineInstance::disinfect(const OrvexGuid* iid, void* item) {
    if (iid == nullptr || item == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    if (!is(iid, TAVREL_IID_SKORLRESULTS2) && !is(iid, TAVREL_IID_SKORLRESULTS)) {
        return ORVEX_E_NOINTERFACE;
    }
    // The cast relies on the host passing the pointer that belongs to the interface id it named.
    // implementationOf then finds the result item, which does the disinfection itself without
    // going through this engine.
    ResultItem* result = implementationOf<ResultItem>(static_cast<OrvexResult*>(item));
    return result == nullptr ? ORVEX_E_INVALIDARG : result->disinfect();
}

// The data set names the option that governs each archive type, so an archive is opened only if
// the data knows the type and that option's number is exactly 1.
ScanSettings EngineInstance::settingsFor(const DataSet& data) const {
    ScanSettings settings;
    const std::string* zip = data.archiveOption("zip");
    const std::string* gzip = data.archiveOption("gzip");
    settings.scanInsideZip = zip != nullptr && options_.number(*zip) == 1;
    settings.scanInsideGzip = gzip != nullptr && options_.number(*gzip) == 1;
    settings.applicationControl = options_.applicationControl();
    settings.accumulateThreats = options_.threatAccumulation();
    // Disinfection is allowed unless the host objects: with both properties unset the test reads 1
    // != 0 and 0 == 0, which is true. ReadOnly set to 1 forbids it whatever Disinfect says.
    settings.disinfectionAllowed =
        scanContext_->disinfect_.value_or(1) != 0 && scanContext_->readOnly_.value_or(0) == 0;
    return settings;
}

// Common end of both scan calls. The caller must already have checked results and set *results to
// null, since it is written here only when the job produced items.
ORVEX_RESULT EngineInstance::runScan(ContentSource& source, std::optional<uint64_t> declaredSize,
                                     const char* name, DisinfectTarget target, void** results) {
    if (shutDown_) {
        return ORVEX_E_UNEXPECTED;
    }
    std::shared_ptr<const DataSet> data = currentDataSet();
    if (!data) {
        return ORVEX_E_MAIN_DATA_MISSING;
    }
    // The settings must be worked out before the next statement, which moves the data pointer into
    // the job and leaves data null.
    const ScanSettings settings = settingsFor(*data);
    ScanJob job(std::move(data), settings, NotifyHost{notify_, token_}, accumulated_,
                std::move(target), buffers_);
    const ORVEX_RESULT result = job.run(source, declaredSize, name == nullptr ? "" : name);
    // Items are collected whatever run returned, so findings made before a failure still reach the
    // host together with the failing code.
    std::vector<Ref<Object>> items = job.takeItems();
    if (!items.empty()) {
        auto list = makeObject<Enumerator>(TAVREL_IID_ENUM_SKORLRESULTS2, TAVREL_IID_SKORLRESULTS2,
                                           std::move(items));
        const ORVEX_RESULT handed = handOut(*list, &TAVREL_IID_ENUM_SKORLRESULTS2, results);
        // A failure to hand out the list replaces the scan's own result, because the host would
        // otherwise see a verdict without its items.
        if (handed < 0) {
            return handed;
        }
    }
    return result;
}

ORVEX_RESULT EngineInstance::scanBuffer(const char* name, uint32_t size, void* bytes,
                                        const OrvexGuid* resultsIid, void** results) {
    // A null buffer is accepted only with size 0, which scans as empty content.
    if (results == nullptr || resultsIid == nullptr || (bytes == nullptr && size != 0)) {
        return ORVEX_E_INVALIDARG;
    }
    *results = nullptr;
    if (!is(resultsIid, TAVREL_IID_ENUM_SKORLRESULTS2)) {
        return ORVEX_E_NOINTERFACE;
    }
    auto* content = static_cast<uint8_t*>(bytes);
    MemorySource source({content, size});
    DisinfectTarget target;
    // The target points at the host's own memory, not at a copy, so the address and size describe
    // exactly the bytes that were scanned.
    target.buffer = content;
    target.bufferSize = size;
    return runScan(source, size, name, std::move(target), results);
}

ORVEX_RESULT EngineInstance::scanStream(const char* name, const OrvexGuid* streamIid, void* stream,
                                        const OrvexGuid* resultsIid, void** results) {
    if (results == nullptr || resultsIid == nullptr || streamIid == nullptr || stream == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *results = nullptr;
    if (!is(resultsIid, TAVREL_IID_ENUM_SKORLRESULTS2) || !is(streamIid, TAVREL_IID_ORVEXSTREAM2)) {
        return ORVEX_E_NOINTERFACE;
    }
    auto* host = static_cast<OrvexStream*>(stream);
    HostStreamSource source(host);
    // The length is optional: a stream that declares none is still scanned, with an empty value
    // passed on to the job.
    const std::optional<uint64_t> declared = source.declaredLength();
    DisinfectTarget target;
    // The source is a local that ends with this call, so the target gets a shared stream reference
    // of its own.
    target.stream = std::make_shared<HostStreamRef>(host);
    return runScan(source, declared, name, std::move(target), results);
}

ORVEX_RESULT EngineInstance::loadVirusData() {
    // The qualification is needed because the member function of the same name hides the free one.
    // On failure the data set in force stays as it is.
    LoadOutcome outcome = orvex::loadVirusData(options_.partialDataAllowed(), std::time(nullptr));
    if (outcome.result >= 0) {
        replaceDataSet(std::move(outcome.data));
    }
    return outcome.result;
}

ORVEX_RESULT EngineInstance::threats(const OrvexGuid* iid, void** enumerator) {
    if (iid == nullptr || enumerator == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *enumerator = nullptr;
    if (!is(iid, TAVREL_IID_ENUM_ORVEXTHREAT)) {
        return ORVEX_E_NOINTERFACE;
    }
    // Builds the list from the threats present now without clearing them. With no threats the host
    // still receives an enumerator, an empty one, unlike a scan without items.
    std::vector<Ref<Object>> threats;
    for (const AccumulatedThreat& threat : accumulated_.threats()) {
        threats.push_back(makeObject<ThreatObject>(TAVREL_IID_ORVEXTHREAT, threat));
    }
    auto list = makeObject<Enumerator>(TAVREL_IID_ENUM_ORVEXTHREAT, TAVREL_IID_ORVEXTHREAT,
                                       std::move(threats));
    return handOut(*list, iid, enumerator);
}

} // namespace orvex
