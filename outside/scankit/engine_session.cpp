/*
 * Makes an engine instance, scans open descriptors with it and hands found threats back to it for
 * disinfection. While ScanStream runs, the engine calls the static functions of Host, which share
 * one descriptor, position and current scan; errors and stop requests are recorded there, while
 * threats are read from the enumerator after the call. Result items stay referenced in step with
 * the reported threats, so a threat's index selects its item until the next scan. Archive option
 * names come from the installed data when the session is made and are needed before any
 * configuration is applied.
 */
#include "outside/scankit/engine_session.h"

#include "outside/orvex/data_paths.h"
#include "outside/orvex/orvex_host.h"
#include "outside/scankit/scan_keys.h"
#include "platform/paths/paths.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace scankit {

namespace {

constexpr const char* kMoniker = "QDMScanKit";
// Archive options when the data's container cannot be read for its list.
const std::vector<std::string> kFallbackArchiveOptions = {"Zip", "GZip"};

// The engine-error numbers, by the engine results they stand for.
struct ErrorMapping {
    ORVEX_RESULT code;
    std::uint32_t number;
};
// Two results may share a number: a refused access and a failed stream read both give 3. A result
// without a row falls through to kOtherEngineError.
constexpr ErrorMapping kEngineErrors[] = {
    {ORVEX_E_CORRUPT, 0},      {ORVEX_E_ENCRYPTED, 1},
    {ORVEX_E_COMPRESSED, 2},   {ORVEX_E_ACCESS, 3},
    {ORVEX_E_STREAM_READ, 3},  {ORVEX_CODE(0x80030070u), 4}, // out of disk space
    {ORVEX_E_MULTI_VOLUME, 5}, {ORVEX_E_OUTOFMEMORY, 6},
    {ORVEX_E_ZIP_BOMB, 7},     {ORVEX_E_FORMAT_UNSUPPORTED, 8},
};
constexpr std::uint32_t kOtherEngineError = 9;

// Asks twice through the same slot: first without a buffer for the length, then with one of that
// size. A failed call, a zero length or one above 65536 gives an empty string, so callers cannot
// tell failure from an empty text.
std::string readText(OrvexResult* item,
                     ORVEX_RESULT (*OrvexResultSlots::*slot)(OrvexResult*, uint32_t, char*,
                                                             uint32_t*)) {
    uint32_t length = 0;
    if ((item->slots->*slot)(item, 0, nullptr, &length) < 0 || length == 0 || length > 65536) {
        return {};
    }
    std::string text(length, '\0');
    if ((item->slots->*slot)(item, length, text.data(), &length) < 0) {
        return {};
    }
    // Going through c_str() cuts the text at its first NUL. A length of 6 that counts the
    // terminator of a five-letter name thus gives a string of 5.
    return text.c_str();
}

// A failed call reads as false, so a threat counts as disinfectable only when the engine says so.
bool readFlag(OrvexResult* item, ORVEX_RESULT (*OrvexResultSlots::*slot)(OrvexResult*, int32_t*)) {
    int32_t flag = 0;
    return (item->slots->*slot)(item, &flag) >= 0 && flag != 0;
}

// Copies everything into plain values, so the threat stays usable after its item is released. The
// item's reference remains the caller's to keep or drop.
EngineThreat readThreat(OrvexResult* item) {
    EngineThreat threat;
    threat.name = readText(item, &OrvexResultSlots::GetVirusName);
    threat.location = readText(item, &OrvexResultSlots::GetLocationInformation);
    item->slots->GetVirusType(item, &threat.type);
    threat.disinfectable = readFlag(item, &OrvexResultSlots::IsDisinfectable);
    threat.singleComponent = readFlag(item, &OrvexResultSlots::IsSingleComponent);
    threat.fullScanRequired = readFlag(item, &OrvexResultSlots::IsFullScanRequired);
    // The extended identity is optional: without it the subtype stays unset and the long name
    // empty. When it is given, its reference is released below.
    void* identity = nullptr;
    if (item->slots->GetIdentity(item, &TAVREL_IID_IDENTITY_EXT, &identity) == ORVEX_S_OK &&
        identity != nullptr) {
        auto* id = static_cast<OrvexIdentity*>(identity);
        uint32_t subtype = 0;
        // Set only on success, so that an unset subtype stays distinct from a subtype of 0.
        if (id->slots->GetSubtype(id, &subtype) >= 0) {
            threat.subtype = subtype;
        }
        uint32_t length = 0;
        if (id->slots->GetName(id, 0, nullptr, &length) >= 0 && length > 0 && length <= 65536) {
            std::string name(length, '\0');
            if (id->slots->GetName(id, length, name.data(), &length) >= 0) {
                threat.longName = name.c_str();
            }
        }
        id->slots->Release(id);
    }
    return threat;
}

int64_t containerSeek(int descriptor, int32_t offset, int origin) {
    return VENG_lseek(descriptor, offset, origin);
}

// The archive options the installed data names ("archinfo" of the container).
std::vector<std::string> archiveOptionsOfData() {
    const std::string folder = tavrel::paths::resolve(orvex::kContainerFolder) + "/";
    const QuorbelerCallbacks callbacks{VENG_open, VENG_read, containerSeek, VENG_close};
    const std::string extension(orvex::kContainerExtension);
    // The options hold a bare pointer into extension, which must therefore outlive the call below;
    // the null pointer ends the list.
    QuorbelerOptions options{ORVEX_QUORBELER_OPTIONS_TAG, {extension.c_str(), nullptr}};
    void* container = nullptr;
    if (CreateQuorbeler(&container, &IID_IQuorbeler, folder.c_str(),
                        std::string(orvex::kContainerName).c_str(), &options,
                        &callbacks) != ORVEX_S_OK ||
        container == nullptr) {
        return kFallbackArchiveOptions;
    }
    std::vector<std::string> names;
    void* list = nullptr;
    if (CreateQuorbelArchList(&list, &IID_IQuorbArchList, container, "archinfo") == ORVEX_S_OK &&
        list != nullptr) {
        auto* types = static_cast<QuorbArchList*>(list);
        uint16_t count = 0;
        // A failed call leaves count at 0, so the loop is skipped and the fallback list is
        // returned.
        types->slots->GetArchiveTypeCount(types, &count);
        for (uint16_t index = 0; index < count; ++index) {
            void* entry = nullptr;
            if (types->slots->GetNextArchiveType(types, &IID_IQuorbArchInfo, &entry) !=
                    ORVEX_S_OK ||
                entry == nullptr) {
                // Ends the reading but keeps the names found so far: a failure at the third of
                // five entries gives two names, not the fallback.
                break;
            }
            auto* info = static_cast<QuorbArchInfo*>(entry);
            char name[32] = {};
            if (info->slots->GetOptionName(info, name, sizeof name) >= 0 && name[0] != '\0') {
                names.emplace_back(name);
            }
            info->slots->Release(info);
        }
        types->slots->Release(types);
    }
    static_cast<Quorbeler*>(container)->slots->Release(static_cast<Quorbeler*>(container));
    // The fallback also covers a container that opens but yields no usable option name.
    return names.empty() ? kFallbackArchiveOptions : names;
}

} // namespace

std::uint32_t engineErrorNumber(ORVEX_RESULT code) {
    for (const ErrorMapping& mapping : kEngineErrors) {
        if (mapping.code == code) {
            return mapping.number;
        }
    }
    return kOtherEngineError;
}

// The kit's host objects. The engine only counts references to them: they live as long as the
// session, which outlives every scan.
struct EngineSession::Host {
    // The engine is given the address of abi, and of() casts it back to the handle. That works
    // only while abi is the first member.
    struct StreamHandle {
        OrvexStream abi;
        Host* host;
    };
    struct NotifyHandle {
        OrvexNotify abi;
        Host* host;
    };

    // Both handles store this Host's address, so a Host must not be copied or moved once made. The
    // session keeps it on the heap for that reason to hold.
    StreamHandle stream{{&kStreamSlots}, this};
    NotifyHandle notify{{&kNotifySlots}, this};
    // Borrowed from the caller of scanDescriptor or disinfect; the host never closes it.
    int descriptor = -1;
    // The stream's own offset. Reads and writes use pread and pwrite, so the descriptor's file
    // offset is neither used nor moved.
    std::uint64_t position = 0;
    // The scan in progress.
    EngineScanResult* current = nullptr;
    // Points at the caller's function, so it is set only for the duration of scanDescriptor.
    const Progress* progress = nullptr;
    std::uint64_t kibRead = 0;

    static Host* of(OrvexStream* abi) { return reinterpret_cast<StreamHandle*>(abi)->host; }
    static Host* of(OrvexNotify* abi) { return reinterpret_cast<NotifyHandle*>(abi)->host; }

    // The notification callbacks all get their answer here. The count never falls within a scan:
    // after 2048 KiB, a callback that passes 0 still reports 2048. Without a scan in progress the
    // answer is false.
    bool keepGoing(std::uint64_t kib) {
        kibRead = std::max(kibRead, kib);
        // An empty Progress is tested before the call, since calling it would throw; a scan
        // without one simply goes on.
        if (current == nullptr || (progress != nullptr && *progress && !(*progress)(kibRead))) {
            if (current != nullptr) {
                current->stopped = true;
            }
            return false;
        }
        return true;
    }

    static ORVEX_RESULT streamQuery(OrvexStream* abi, const OrvexGuid* iid, void** out) {
        if (iid == nullptr || out == nullptr) {
            return ORVEX_E_INVALIDARG;
        }
        if (!orvex_guid_equal(iid, &IID_IUnknown) &&
            !orvex_guid_equal(iid, &TAVREL_IID_ORVEXSTREAM2)) {
            return ORVEX_E_NOINTERFACE;
        }
        *out = abi;
        return ORVEX_S_OK;
    }
    // The counts are constants because the Host belongs to the session: a release by the engine
    // never destroys it.
    static uint32_t streamAddRef(OrvexStream*) { return 2; }
    static uint32_t streamRelease(OrvexStream*) { return 1; }
    // Fills the buffer over as many preads as it takes. The position moves only when the whole
    // read succeeds; after an error it is unchanged and done is 0.
    static ORVEX_RESULT read(OrvexStream* abi, void* buffer, uint32_t size, uint32_t* done) {
        Host* host = of(abi);
        if (buffer == nullptr || done == nullptr) {
            return ORVEX_E_INVALIDARG;
        }
        *done = 0;
        uint32_t total = 0;
        while (total < size) {
            const ssize_t got = ::pread(host->descriptor, static_cast<char*>(buffer) + total,
                                        size - total, static_cast<off_t>(host->position + total));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return ORVEX_E_STREAM_READ;
            }
            if (got == 0) {
                // End of file is not an error: with 100 bytes left, a request for 4096 returns
                // success with done at 100, and the next one success with 0.
                break;
            }
            total += static_cast<uint32_t>(got);
        }
        *done = total;
        host->position += total;
        return ORVEX_S_OK;
    }
    // A short write counts as a failure: done stays 0 and the position does not move, though some
    // bytes may already be in the file.
    static ORVEX_RESULT write(OrvexStream* abi, const void* buffer, uint32_t size, uint32_t* done) {
        Host* host = of(abi);
        if (buffer == nullptr || done == nullptr) {
            return ORVEX_E_INVALIDARG;
        }
        *done = 0;
        const ssize_t written =
            ::pwrite(host->descriptor, buffer, size, static_cast<off_t>(host->position));
        if (written != static_cast<ssize_t>(size)) {
            return ORVEX_E_STREAM_WRITE;
        }
        *done = size;
        host->position += size;
        return ORVEX_S_OK;
    }
    static ORVEX_RESULT seek(OrvexStream* abi, uint32_t low, uint32_t high, uint32_t origin,
                             uint32_t* newLow, uint32_t* newHigh) {
        Host* host = of(abi);
        if (newLow == nullptr || newHigh == nullptr) {
            return ORVEX_E_INVALIDARG;
        }
        // The halves form one 64-bit offset: high 1 and low 0x10 give 0x100000010.
        const std::uint64_t offset = std::uint64_t{high} << 32 | low;
        struct stat info {};
        switch (origin) {
        case 0:
            host->position = offset;
            break;
        case 1:
            // Negative offsets work through unsigned wraparound: both halves 0xFFFFFFFF mean -1,
            // taking position 100 to 99. The same holds for seeks from the end.
            host->position += offset;
            break;
        case 2:
            // The size is asked for each time, as writes and truncation through this stream can
            // change it.
            if (::fstat(host->descriptor, &info) != 0) {
                return ORVEX_E_STREAM_SEEK;
            }
            host->position = static_cast<std::uint64_t>(info.st_size) + offset;
            break;
        default:
            return ORVEX_E_INVALIDARG;
        }
        *newLow = static_cast<uint32_t>(host->position);
        *newHigh = static_cast<uint32_t>(host->position >> 32);
        return ORVEX_S_OK;
    }
    static ORVEX_RESULT length(OrvexStream* abi, uint32_t* low, uint32_t* high) {
        struct stat info {};
        if (low == nullptr || high == nullptr || ::fstat(of(abi)->descriptor, &info) != 0) {
            return ORVEX_E_STREAM_LENGTH;
        }
        *low = static_cast<uint32_t>(info.st_size);
        *high = static_cast<uint32_t>(static_cast<std::uint64_t>(info.st_size) >> 32);
        return ORVEX_S_OK;
    }
    // Sets the file's size and leaves the position alone. A size beyond the end lengthens the file
    // with zeros, as ftruncate does.
    static ORVEX_RESULT truncate(OrvexStream* abi, uint32_t low, uint32_t high) {
        return ::ftruncate(of(abi)->descriptor,
                           static_cast<off_t>(std::uint64_t{high} << 32 | low)) == 0
                   ? ORVEX_S_OK
                   : ORVEX_E_STREAM_TRUNCATE;
    }

    // Both notification interfaces are answered with the same object, so the one slot table must
    // suit callers of either.
    static ORVEX_RESULT notifyQuery(OrvexNotify* abi, const OrvexGuid* iid, void** out) {
        if (iid == nullptr || out == nullptr) {
            return ORVEX_E_INVALIDARG;
        }
        if (!orvex_guid_equal(iid, &IID_IUnknown) &&
            !orvex_guid_equal(iid, &TAVREL_IID_SKORLNOTIFY3) &&
            !orvex_guid_equal(iid, &TAVREL_IID_SKORLNOTIFY2)) {
            return ORVEX_E_NOINTERFACE;
        }
        *out = abi;
        return ORVEX_S_OK;
    }
    static uint32_t notifyAddRef(OrvexNotify*) { return 2; }
    static uint32_t notifyRelease(OrvexNotify*) { return 1; }
    static ORVEX_RESULT fileFound(OrvexNotify* abi, void*, const char*) {
        return of(abi)->keepGoing(0) ? ORVEX_S_CONTINUE : ORVEX_S_STOP;
    }
    // Only answers whether to go on; the threat itself is taken from the enumerator in
    // scanDescriptor.
    static ORVEX_RESULT virusFound(OrvexNotify* abi, void*, const OrvexGuid*, void*) {
        return of(abi)->keepGoing(0) ? ORVEX_S_CONTINUE_AFTER_THREAT : ORVEX_S_STOP;
    }
    // Adds the error to the scan in progress and lets the scan continue unless progress says stop.
    // Items of another interface are not recorded.
    static ORVEX_RESULT errorFound(OrvexNotify* abi, void*, const OrvexGuid* iid, void* item) {
        Host* host = of(abi);
        if (host->current != nullptr && item != nullptr &&
            orvex_guid_equal(iid, &TAVREL_IID_SKORLERROR)) {
            auto* error = static_cast<OrvexError*>(item);
            EngineError recorded;
            error->slots->GetErrorCode(error, &recorded.code);
            uint32_t length = 0;
            // The same two-step reading as readText, which takes only slots of result items. An
            // error whose location cannot be read is still recorded, with an empty location.
            if (error->slots->GetLocationInformation(error, 0, nullptr, &length) >= 0 &&
                length > 0 && length <= 65536) {
                std::string location(length, '\0');
                if (error->slots->GetLocationInformation(error, length, location.data(), &length) >=
                    0) {
                    recorded.location = location.c_str();
                }
            }
            host->current->errors.push_back(std::move(recorded));
        }
        return host->keepGoing(0) ? ORVEX_S_CONTINUE : ORVEX_S_STOP;
    }
    static ORVEX_RESULT okToContinue(OrvexNotify* abi, void*, uint32_t activity, uint32_t extent,
                                     const char*) {
        // The extent is a KiB count only for the reading activity; for others 0 is passed, which
        // leaves the count as it was.
        return of(abi)->keepGoing(activity == ORVEX_ACTIVITY_READING ? extent : 0)
                   ? ORVEX_S_CONTINUE
                   : ORVEX_S_STOP;
    }
    static ORVEX_RESULT classification(OrvexNotify* abi, void*, uint32_t, const char*) {
        return of(abi)->keepGoing(0) ? ORVEX_S_CONTINUE : ORVEX_S_STOP;
    }
    static ORVEX_RESULT streamFound(OrvexNotify* abi, void*, const char*) {
        return of(abi)->keepGoing(0) ? ORVEX_S_CONTINUE : ORVEX_S_STOP;
    }

    static const OrvexStreamSlots kStreamSlots;
    static const OrvexNotifySlots kNotifySlots;
};

// One table serves every session, since each callback finds its own Host from the pointer it
// receives.
const OrvexStreamSlots EngineSession::Host::kStreamSlots = {
    .QueryInterface = streamQuery,
    .AddRef = streamAddRef,
    .Release = streamRelease,
    .ReadStream = read,
    .WriteStream = write,
    .SeekStream = seek,
    .GetLength = length,
    .Truncate = truncate,
};

const OrvexNotifySlots EngineSession::Host::kNotifySlots = {
    .QueryInterface = notifyQuery,
    .AddRef = notifyAddRef,
    .Release = notifyRelease,
    .OnFileFound = fileFound,
    .OnVirusFound = virusFound,
    .OnErrorFound = errorFound,
    .OkToContinue = okToContinue,
    .OnClassification = classification,
    .OnStreamFound = streamFound,
};

// Both out parameters must be valid pointers and are written only on failure.
std::unique_ptr<EngineSession> EngineSession::create(std::uint32_t* fatalError,
                                                     std::string* reason) {
    auto fail = [&](std::uint32_t number, std::string text) {
        *fatalError = number;
        *reason = std::move(text);
        return nullptr;
    };
    void* factory = nullptr;
    if (DllGetClassObject(&TAVREL_CLASSID_ORVEX, &IID_IClassFactory, &factory) != ORVEX_S_OK ||
        factory == nullptr) {
        return fail(kFatalEngine, "the engine is not available");
    }
    auto* classFactory = static_cast<OrvexClassFactory*>(factory);
    void* instance = nullptr;
    const ORVEX_RESULT created =
        classFactory->slots->CreateInstance(classFactory, nullptr, &TAVREL_IID_ORVEX4, &instance);
    // Released before the result is checked, so the failure path does not leak the factory.
    classFactory->slots->Release(classFactory);
    if (created != ORVEX_S_OK || instance == nullptr) {
        return fail(kFatalEngine, "no engine instance could be made");
    }
    // The constructor is private, hence no make_unique. Once engine_ is set, every failing return
    // below shuts the engine down and releases it through the destructor.
    std::unique_ptr<EngineSession> session(new EngineSession());
    session->engine_ = static_cast<OrvexEngine*>(instance);
    session->host_ = std::make_unique<Host>();
    OrvexEngine* engine = session->engine_;
    // The checks stop at the first failure. The registered address lies in the heap-held Host, so
    // it stays valid when the session pointer is moved.
    if (engine->slots->InitialiseWithMoniker(engine, kMoniker) < 0 ||
        engine->slots->RegisterNotification(engine, &TAVREL_IID_SKORLNOTIFY3,
                                            &session->host_->notify.abi,
                                            session->host_.get()) < 0 ||
        engine->slots->SetConfigDefaults(engine) < 0) {
        return fail(kFatalEngine, "the engine instance could not be set up");
    }
    // Kept apart from the set-up above so that the caller can tell bad virus data from an unusable
    // engine.
    if (engine->slots->LoadVirusData(engine) < 0) {
        return fail(kFatalVirusData, "the virus data is missing or damaged");
    }
    session->archiveOptions_ = archiveOptionsOfData();
    return session;
}

// Items go before the engine they came from. The Host is a member and is destroyed after this
// body, so it still exists during Shutdown.
EngineSession::~EngineSession() {
    releaseItems();
    if (engine_ != nullptr) {
        engine_->slots->Shutdown(engine_);
        engine_->slots->Release(engine_);
    }
}

void EngineSession::setArchiveScanning(bool enabled) {
    for (const std::string& option : archiveOptions_) {
        engine_->slots->SetConfigValue(engine_, option.c_str(), ORVEX_CONFIG_DECIMAL,
                                       enabled ? "1" : "0");
    }
}

void EngineSession::applyConfiguration(const QDMScanConfiguration& configuration) {
    setArchiveScanning(configuration.scanArchives());
    // Written for both on and off, so a session reused with another configuration does not keep
    // the earlier choice.
    engine_->slots->SetConfigValue(engine_, "ApplicationControl", ORVEX_CONFIG_DECIMAL,
                                   configuration.scanControlledApplications() ? "1" : "0");
}

// Drops the one reference held per item. Clearing the list prevents a second release and makes old
// threat indexes out of range for disinfect.
void EngineSession::releaseItems() {
    for (OrvexResult* item : items_) {
        item->slots->Release(item);
    }
    items_.clear();
}

EngineScanResult EngineSession::scanDescriptor(int descriptor, const Progress& progress) {
    // Threat indexes of the previous scan end here, even if the new scan fails.
    releaseItems();
    EngineScanResult scan;
    host_->descriptor = descriptor;
    host_->position = 0;
    host_->current = &scan;
    host_->progress = &progress;
    host_->kibRead = 0;
    void* results = nullptr;
    scan.result =
        engine_->slots->ScanStream(engine_, "", &TAVREL_IID_ORVEXSTREAM2, &host_->stream.abi,
                                   &TAVREL_IID_ENUM_SKORLRESULTS2, &results);
    // scan is a local and progress belongs to the caller, so both pointers are cleared as soon as
    // the engine returns.
    host_->current = nullptr;
    host_->progress = nullptr;
    // Results are read whatever scan.result says, so threats found before a stop or an error are
    // still reported if the engine hands over an enumerator.
    if (results != nullptr) {
        auto* enumerator = static_cast<OrvexEnumerator*>(results);
        void* next = nullptr;
        uint32_t fetched = 0;
        while (enumerator->slots->Next(enumerator, 1, &next, &fetched) == ORVEX_S_OK &&
               fetched == 1 && next != nullptr) {
            auto* item = static_cast<OrvexResult*>(next);
            // The two lists must grow together: disinfect(2) uses items_[2] for scan.threats[2].
            // The item's reference passes to items_ and is not released here.
            scan.threats.push_back(readThreat(item));
            items_.push_back(item);
        }
        enumerator->slots->Release(enumerator);
    }
    // Complements keepGoing, which sets the flag when the host refuses; this covers the engine's
    // own stop result.
    if (scan.result == ORVEX_E_SCAN_STOPPED) {
        scan.stopped = true;
    }
    return scan;
}

// An index past the latest scan's threats, or any index before a first scan, gives false without
// calling the engine.
bool EngineSession::disinfect(std::size_t threatIndex, int writable) {
    if (threatIndex >= items_.size()) {
        return false;
    }
    // The host's stream now leads to the writable descriptor, from its start, so the engine's
    // reads and writes go there. The caller must keep it open during the call.
    host_->descriptor = writable;
    host_->position = 0;
    return engine_->slots->Disinfect(engine_, &TAVREL_IID_SKORLRESULTS2, items_[threatIndex]) >= 0;
}

} // namespace scankit
