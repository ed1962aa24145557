/*
 * Answers one scan request on a worker's connection: reads it, scans the data and, when that is
 * switched on, the file's user attributes, then sends back an allow or deny byte. vg_worker_check
 * builds a Check for the request, and its run method goes from the cache lookup through the scan
 * loop and the report to the verdict. Engine results come as enumerators, which the helpers turn
 * into linked lists of descriptors for the notifyVirus hook. The decision is made under the
 * worker's checkMutex, with stateMutex taken briefly inside it; code that takes the two in the
 * opposite order can deadlock.
 */
#include "onaccess/vg_worker_check.h"

#include "onaccess/orvex/orvex_stream.h"
#include "onaccess/vg_check.h"
#include "onaccess/vg_log.h"
#include "onaccess/vg_worker.h"
#include "onaccess/vg_worker_lock.h"

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tavrel::onaccess {
namespace {

constexpr ORVEX_RESULT kThreat = ORVEX_S_THREAT;
// Counts as clean together with ORVEX_S_OK, for the data and for attribute values alike: it raises
// no error notice and does not keep the file out of the cache.
constexpr ORVEX_RESULT kCleanWithWarning = ORVEX_S_DATA_WARNING;
// Disinfection is bounded: at most this many threat scans of the data, and as many of the
// attribute values, in one check.
constexpr std::size_t kMaxThreatScans = 100;
constexpr std::uint32_t kExecuteBit = 8;
constexpr std::size_t kReportLocationSize = 1024;
constexpr std::size_t kDisinfectLocationSize = 1536;
constexpr std::size_t kNameSize = 512;
// The attribute namespace that holds what users and their programs store; the others are the
// system's own (security labels, access lists, trusted data).
constexpr std::string_view kUserAttributePrefix = "user.";

// For the debug lines, whose arguments are computed even when they are off: a system call
// per line would cost every check several.
unsigned checkThreadId() {
    // Initialised once per thread, so gettid runs only on the first call in each thread.
    static thread_local const auto id = static_cast<unsigned>(::gettid());
    return id;
}

unsigned long hex(ORVEX_RESULT code) {
    // The cast to 32 bits comes first because a negative code widened straight to a 64-bit
    // unsigned long would be sign-extended: 0x8000ffff would print as 0xffffffff8000ffff.
    return static_cast<std::uint32_t>(code);
}

template <typename T> void release(T* object) {
    // Accepting null lets callers release a result pointer that a failed engine call left unset.
    if (object != nullptr) {
        object->slots->Release(object);
    }
}

void pushFront(std::unique_ptr<vg_threat_descriptor>& list,
               std::unique_ptr<vg_threat_descriptor> descriptor) {
    // The old list must move into `next` before `list` is overwritten, or the assignment would
    // destroy it. Repeated calls reverse the order: adding A and then B gives B, A.
    descriptor->next = std::move(list);
    list = std::move(descriptor);
}

// Moves every descriptor of `from` to the front of `to`, keeping their order.
void prependAll(std::unique_ptr<vg_threat_descriptor>& to,
                std::unique_ptr<vg_threat_descriptor> from) {
    // An empty `from` has no last node to link from, so `to` stays as it is.
    if (!from) {
        return;
    }
    vg_threat_descriptor* last = from.get();
    while (last->next) {
        last = last->next.get();
    }
    // With `from` holding A, B and `to` holding C, B now points to C and the result is A, B, C.
    last->next = std::move(to);
    to = std::move(from);
}

// A text the engine copies into a buffer of `size`; empty when the call fails.
template <typename Call> std::optional<std::string> fixedText(std::size_t size, Call call) {
    std::string buffer(size, '\0');
    std::uint32_t length = 0;
    if (call(static_cast<std::uint32_t>(size), buffer.data(), &length) < 0) {
        return std::nullopt;
    }
    // The length the engine returns is not used. The text ends at its first NUL, or fills the
    // whole buffer when there is none.
    buffer.resize(::strnlen(buffer.data(), size));
    return buffer;
}

// A text whose size is asked first.
template <typename Call> std::optional<std::string> sizedText(Call call) {
    std::uint32_t length = 0;
    // A first call with no buffer yields the size. Zero counts as no text, and anything above
    // 1048576 bytes is refused before memory is allocated for it.
    if (call(0, nullptr, &length) < 0 || length == 0 || length > (1u << 20)) {
        return std::nullopt;
    }
    std::string buffer(length, '\0');
    if (call(length, buffer.data(), &length) < 0) {
        return std::nullopt;
    }
    // The second call may have changed `length`, so the end is found from the buffer itself, which
    // also drops a terminator counted in the size.
    buffer.resize(::strnlen(buffer.data(), buffer.size()));
    return buffer;
}

OrvexResult* nextItem(OrvexEnumerator* enumerator) {
    void* item = nullptr;
    // Anything but ORVEX_S_OK ends the walk, so an error in the middle looks the same to callers
    // as the end of the items. Each item returned belongs to the caller, who must release it.
    if (enumerator->slots->Next(enumerator, 1, &item, nullptr) != ORVEX_S_OK) {
        return nullptr;
    }
    return static_cast<OrvexResult*>(item);
}

bool isSingleComponent(OrvexResult* item) {
    // Starts as yes, so an item whose query fails without writing an answer is handled as a single
    // component rather than skipped.
    std::int32_t yes = 1;
    item->slots->IsSingleComponent(item, &yes);
    return yes != 0;
}

// One disinfection pass over a result enumerator, which it releases; its descriptors go to the
// front of `threats`. True when every item was disinfected. `caller` names the pass in its
// debug entries.
bool disinfectPass(OrvexEngine* engine, OrvexEnumerator* enumerator, const char* caller,
                   std::unique_ptr<vg_threat_descriptor>& threats) {
    // Without results nothing can have been disinfected; false makes the caller stop rescanning
    // and leave the threat standing.
    if (enumerator == nullptr) {
        return false;
    }
    if (const ORVEX_RESULT reset = enumerator->slots->Reset(enumerator); reset < 0) {
        vg_log_debug("%s: Reset failed: 0x%08lx", caller, hex(reset));
        release(enumerator);
        return true;
    }
    bool allDisinfected = true;
    while (OrvexResult* item = nextItem(enumerator)) {
        // Items of several components get no descriptor here, yet they make the pass incomplete,
        // so the caller does not rescan. reportAccumulatedThreats picks up such threats from the
        // engine when the access is to be denied.
        if (!isSingleComponent(item)) {
            release(item);
            allDisinfected = false;
            continue;
        }
        auto descriptor = std::make_unique<vg_threat_descriptor>();
        std::uint32_t type = 0;
        std::optional<std::string> location, name;
        // Type, location and name are read in that order, and the first failure ends the chain.
        // The descriptor then keeps what was read so far, gets no action, and is still listed;
        // disinfection is not tried for that item.
        if (const ORVEX_RESULT r = item->slots->GetVirusType(item, &type); r < 0) {
            vg_log_debug("%s: GetThreatClass failed: 0x%08lx", caller, hex(r));
            descriptor->type = -1;
            allDisinfected = false;
        } else if (!(location =
                         fixedText(kDisinfectLocationSize, [item](std::uint32_t size, char* buffer,
                                                                  std::uint32_t* length) {
                             return item->slots->GetLocationInformation(item, size, buffer, length);
                         }))) {
            vg_log_debug("%s: GetLocationInformation failed: 0x%08lx", caller,
                         hex(ORVEX_E_UNEXPECTED));
            descriptor->type = static_cast<std::int32_t>(type);
            allDisinfected = false;
        } else if (!(name = fixedText(kNameSize, [item](std::uint32_t size, char* buffer,
                                                        std::uint32_t* length) {
                         return item->slots->GetVirusName(item, size, buffer, length);
                     }))) {
            vg_log_debug("%s: GetThreatName failed: 0x%08lx", caller, hex(ORVEX_E_UNEXPECTED));
            descriptor->location = *location;
            descriptor->type = static_cast<std::int32_t>(type);
            allDisinfected = false;
        } else {
            descriptor->location = *location;
            descriptor->name = *name;
            descriptor->type = static_cast<std::int32_t>(type);
            std::int32_t disinfectable = 0;
            if (const ORVEX_RESULT r = item->slots->IsDisinfectable(item, &disinfectable); r < 0) {
                vg_log_debug("%s: IsDisinfectable failed: 0x%08lx", caller, hex(r));
                disinfectable = 0;
            }
            if (disinfectable == 0) {
                // The action records the outcome: 1 for disinfected, 2 for an attempt that failed,
                // 3 for an item the engine cannot disinfect. Only 1 leaves the pass complete.
                descriptor->action = 3;
                allDisinfected = false;
            } else if (engine->slots->Disinfect(engine, &TAVREL_IID_SKORLRESULTS2, item) >= 0) {
                descriptor->action = 1;
            } else {
                descriptor->action = 2;
                allDisinfected = false;
            }
        }
        pushFront(threats, std::move(descriptor));
        release(item);
    }
    release(enumerator);
    return allDisinfected;
}

// Whether every item of the result is a controlled application (and there is one).
bool onlyControlledApplications(OrvexEnumerator* enumerator) {
    // The enumerator stays owned by the caller and is left at its end, so whoever reads it next
    // has to reset it, as disinfectPass and reportEnumerator do.
    if (enumerator == nullptr || enumerator->slots->Reset(enumerator) < 0) {
        return false;
    }
    bool any = false, all = true;
    while (OrvexResult* item = nextItem(enumerator)) {
        std::uint32_t type = 0;
        // An item whose type cannot be read counts as something else, which sends the result down
        // the ordinary threat path instead of to application control. One such item among many is
        // enough.
        if (item->slots->GetVirusType(item, &type) < 0 ||
            type != ORVEX_VIRUS_TYPE_CONTROLLED_APPLICATION) {
            all = false;
        }
        any = true;
        release(item);
    }
    // `any` is needed because `all` is still true for an empty result, which must not pass as a
    // controlled application.
    return any && all;
}

// The controlled application's name and group number from its extended identity.
void readIdentity(OrvexResult* item, vg_threat_descriptor& descriptor) {
    void* identityObject = nullptr;
    // On failure the descriptor keeps its initial subtype and long name, and applicationControl
    // then works with those.
    if (item->slots->GetIdentity(item, &TAVREL_IID_IDENTITY_EXT, &identityObject) < 0 ||
        identityObject == nullptr) {
        return;
    }
    auto* identity = static_cast<OrvexIdentity*>(identityObject);
    std::uint32_t subtype = 0;
    if (identity->slots->GetSubtype(identity, &subtype) >= 0) {
        descriptor.subtype = static_cast<std::int32_t>(subtype);
        // The name is asked for only once the subtype was read, so a descriptor never gets a long
        // name from here without its group number.
        if (auto name =
                sizedText([identity](std::uint32_t size, char* buffer, std::uint32_t* length) {
                    return identity->slots->GetName(identity, size, buffer, length);
                })) {
            descriptor.longName = std::move(*name);
        }
    }
    release(identity);
}

// Adds a descriptor for each single-component item to the front of `threats`, without
// disinfecting. The enumerator is not released here, since vg_worker_report does that for its
// whole vector. A text that cannot be read is left empty and the item is still reported, so a
// threat is not lost for want of a name.
void reportEnumerator(OrvexEnumerator* enumerator, std::unique_ptr<vg_threat_descriptor>& threats) {
    if (const ORVEX_RESULT reset = enumerator->slots->Reset(enumerator); reset < 0) {
        vg_log_debug("vg_worker_report: Reset failed: 0x%08lx", hex(reset));
        return;
    }
    while (OrvexResult* item = nextItem(enumerator)) {
        if (!isSingleComponent(item)) {
            release(item);
            continue;
        }
        auto descriptor = std::make_unique<vg_threat_descriptor>();
        std::uint32_t type = 0;
        if (const ORVEX_RESULT r = item->slots->GetVirusType(item, &type); r < 0) {
            vg_log_debug("vg_worker_report: GetVirusType failed: 0x%08lx", hex(r));
            type = 1;
        }
        descriptor->type = static_cast<std::int32_t>(type);
        std::int32_t disinfectable = 0;
        if (item->slots->IsDisinfectable(item, &disinfectable) >= 0 && disinfectable != 0) {
            // Bit 1 stands for disinfectable, as in reportAccumulatedThreats.
            descriptor->flags |= 1;
        }
        auto location = fixedText(
            kReportLocationSize, [item](std::uint32_t size, char* buffer, std::uint32_t* length) {
                return item->slots->GetLocationInformation(item, size, buffer, length);
            });
        if (!location) {
            vg_log_debug("vg_worker_report: GetLocationInformation failed: 0x%08lx",
                         hex(ORVEX_E_UNEXPECTED));
        }
        descriptor->location = location.value_or("");
        auto name =
            fixedText(kNameSize, [item](std::uint32_t size, char* buffer, std::uint32_t* length) {
                return item->slots->GetVirusName(item, size, buffer, length);
            });
        if (!name) {
            vg_log_debug("vg_worker_report: GetVirusName failed: 0x%08lx", hex(ORVEX_E_UNEXPECTED));
        }
        descriptor->name = name.value_or("");
        // Only controlled applications carry the extended identity that the allowed and blocked
        // lists are matched against.
        if (type == ORVEX_VIRUS_TYPE_CONTROLLED_APPLICATION) {
            readIdentity(item, *descriptor);
        }
        pushFront(threats, std::move(descriptor));
        release(item);
    }
}

// The engine's multi-component threats gathered during the check, at the front of `threats`.
void reportAccumulatedThreats(OrvexEngine* engine, std::unique_ptr<vg_threat_descriptor>& threats) {
    void* enumeratorObject = nullptr;
    if (engine->slots->GetThreats(engine, &TAVREL_IID_ENUM_ORVEXTHREAT, &enumeratorObject) < 0 ||
        enumeratorObject == nullptr) {
        return;
    }
    auto* enumerator = static_cast<OrvexEnumerator*>(enumeratorObject);
    if (enumerator->slots->Reset(enumerator) < 0) {
        release(enumerator);
        return;
    }
    for (;;) {
        void* threatObject = nullptr;
        if (enumerator->slots->Next(enumerator, 1, &threatObject, nullptr) != ORVEX_S_OK ||
            threatObject == nullptr) {
            break;
        }
        auto* threat = static_cast<OrvexThreat*>(threatObject);
        auto descriptor = std::make_unique<vg_threat_descriptor>();
        // 8 marks a descriptor built from the engine's gathered threats. The answers below add 1
        // for disinfectable, 4 for a full scan required and 2 for a reboot required: a
        // disinfectable threat that needs a reboot ends with 8 + 1 + 2 = 11.
        descriptor->flags = 8;
        descriptor->name =
            sizedText([threat](std::uint32_t size, char* buffer, std::uint32_t* length) {
                return threat->slots->GetName(threat, size, buffer, length);
            }).value_or("");
        if (std::uint32_t number = 0; threat->slots->GetNumber(threat, &number) >= 0) {
            descriptor->type = static_cast<std::int32_t>(number);
        }
        std::int32_t yes = 0;
        if (threat->slots->IsDisinfectable(threat, &yes) >= 0 && yes != 0) {
            descriptor->flags |= 1;
        }
        // `yes` is cleared before each question so that an earlier answer cannot carry over.
        if (yes = 0; threat->slots->IsFullScanRequired(threat, &yes) >= 0 && yes != 0) {
            descriptor->flags |= 4;
        }
        if (yes = 0; threat->slots->IsRebootRequired(threat, &yes) >= 0 && yes != 0) {
            descriptor->flags |= 2;
        }
        void* componentsObject = nullptr;
        if (threat->slots->GetComponents(threat, &TAVREL_IID_ENUM_ORVEXTHREATCOMP,
                                         &componentsObject) >= 0 &&
            componentsObject != nullptr) {
            auto* components = static_cast<OrvexEnumerator*>(componentsObject);
            void* componentObject = nullptr;
            // Only the first component is read; its location stands for the whole threat. If there
            // is none, the location keeps its initial value.
            if (components->slots->Reset(components) >= 0 &&
                components->slots->Next(components, 1, &componentObject, nullptr) == ORVEX_S_OK &&
                componentObject != nullptr) {
                auto* component = static_cast<OrvexThreatComponent*>(componentObject);
                descriptor->location =
                    sizedText([component](std::uint32_t size, char* buffer, std::uint32_t* length) {
                        return component->slots->GetLocation(component, size, buffer, length);
                    }).value_or("");
                release(component);
            }
            release(components);
        }
        pushFront(threats, std::move(descriptor));
        release(threat);
    }
    // Called once the loop has copied every threat it got into descriptors, and while the
    // enumerator is still held. The early returns above skip it.
    engine->slots->ThreatsRead(engine);
    release(enumerator);
}

void releaseAll(std::vector<OrvexEnumerator*>& enumerators) {
    for (OrvexEnumerator* enumerator : enumerators) {
        release(enumerator);
    }
    // Clearing drops the released pointers, so a second call, such as the one in Check's
    // destructor, does not release them again.
    enumerators.clear();
}

// "intValue" of a settings entry: an integer as it stands, a text by its leading number.
std::optional<std::int64_t> integerValue(const pl::Value& entry) {
    if (auto integer = entry.ifInteger()) {
        return integer;
    }
    if (const std::string* text = entry.ifString()) {
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it, so a stale value would spoil the
        // test below.
        errno = 0;
        const long long value = std::strtoll(text->c_str(), &end, 10);
        // "12abc" gives 12 and "abc" gives 0. A number out of range also gives 0, not the limit
        // strtoll returns for it.
        return errno == 0 ? value : 0;
    }
    return std::nullopt;
}

bool listHoldsName(const vg_prefs_list& list, std::string_view name) {
    // An application whose long name could not be read has an empty name, and it must not match an
    // empty entry in a list.
    if (!list || name.empty()) {
        return false;
    }
    for (const pl::Value& entry : *list) {
        // The match is exact and case-sensitive; entries that are not texts are passed over.
        if (const std::string* text = entry.ifString(); text != nullptr && *text == name) {
            return true;
        }
    }
    return false;
}

bool listHoldsGroup(const vg_prefs_list& list, std::int32_t group) {
    if (!list) {
        return false;
    }
    for (const pl::Value& entry : *list) {
        // An entry that is neither integer nor text yields no value, which never equals a group,
        // so it cannot match by accident.
        if (integerValue(entry) == std::optional<std::int64_t>(group)) {
            return true;
        }
    }
    return false;
}

// One check, from the received request to the verdict.
class Check {
  public:
    Check(vg_worker_context* worker, int connection, bool disinfect)
        : worker_(worker), connection_(connection), disinfect_(disinfect),
          hooks_(vg_worker_current_hooks()) {}
    // Releases enumerators still held, whichever way the check ended.
    ~Check() { releaseAll(threatScans_); }

    vg_check_outcome run();

  private:
    void decide();
    // Scans the data until it is clean, a threat stands, or the check stops.
    void scanData();
    void allowAtOnce();
    void applicationControl();
    void nonThreat(ORVEX_RESULT result);
    void report();
    vg_check_outcome sendVerdict(std::uint8_t verdict);
    bool readStopping();

    vg_worker_context* worker_;
    int connection_;
    bool disinfect_;
    const vg_worker_hooks& hooks_;

    kvq::kext_scan_request_header header_{};
    vg_file_digest digest_{};
    // Points into the worker's request buffer once a request is accepted, so it is valid only
    // until the next receive into that buffer.
    const char* path_ = "";
    // The verdict rests on two flags: this one for the data and `keep_` for the attributes. Either
    // a set threat flag or a cleared `keep_` denies the access.
    bool threatFlag_ = false;
    bool keep_ = true;
    bool allowedAtOnce_ = false;
    std::size_t threatScanCount_ = 0;
    std::vector<OrvexEnumerator*> threatScans_;
    std::unique_ptr<vg_threat_descriptor> threats_;
};

// Takes stateMutex itself, so callers must not already hold it. scanData reads the flag inline
// instead, because it updates the scan count under the same lock.
bool Check::readStopping() {
    vg_locked state("vg_worker_thread", &worker_->stateMutex);
    return worker_->stopping;
}

vg_check_outcome Check::run() {
    {
        vg_locked state("vg_worker_thread", &worker_->stateMutex);
        worker_->lastActivity = hooks_.now();
    }
    vg_log_debug("vg_worker_thread: request on fd %d (tid: %u)", connection_, checkThreadId());
    // MSG_DONTWAIT keeps a wake-up with no data from blocking the worker. MSG_TRUNC makes recv
    // return a message's full length even when the buffer is smaller, which is how an oversized
    // request is noticed below.
    const ssize_t received =
        ::recv(connection_, worker_->request, sizeof worker_->request, MSG_DONTWAIT | MSG_TRUNC);
    if (received < 0) {
        const int error = errno;
        if (error == EINTR || error == EAGAIN) {
            // No request was taken, so no verdict is due; the connection stays in use.
            return vg_check_outcome::Answered;
        }
        if (error == ECONNRESET || error == ENOTCONN || error == EPIPE) {
            return vg_check_outcome::ConnectionEnded;
        }
        vg_log_debug("vg_worker_thread: recv failed: %s (tid: %u)", std::strerror(error),
                     checkThreadId());
        // The worker connects again; the extension answers the checks it had handed to this
        // connection as it answers every check that fails.
        return vg_check_outcome::ConnectionEnded;
    }
    if (received == 0) {
        return vg_check_outcome::ConnectionEnded;
    }
    worker_->requestSize = static_cast<std::size_t>(received);
    // A request larger than the buffer was cut short, so it is not parsed. `requestSize` exceeds
    // the buffer in that case and must not be used as a span length.
    const auto digest = static_cast<std::size_t>(received) > sizeof worker_->request
                            ? std::nullopt
                            : kvq::kext_scan_request_digest(
                                  std::as_bytes(std::span(worker_->request, worker_->requestSize)));
    if (!digest) {
        // Nothing to scan and nothing to key a cache entry by: the access goes on, as it would
        // without a daemon.
        vg_log_debug("vg_worker_thread: malformed request of %d bytes (tid: %u)",
                     static_cast<int>(received), checkThreadId());
        return sendVerdict(kvq::KVQ_RESULT_ALLOW);
    }
    digest_ = *digest;
    // Copied out rather than read through a cast pointer, so the buffer's alignment does not
    // matter.
    std::memcpy(&header_, worker_->request, sizeof header_);
    path_ = reinterpret_cast<const char*>(worker_->request) + kvq::KVQ_MESSAGE_HEADER_SIZE;
    if (*path_ != '\0') {
        vg_log_debug("vg_worker_thread: scanning file %s", path_);
    }

    int cacheHit = 0;
    {
        // The cache is looked up under stateMutex, the same lock nonThreat holds when it adds an
        // entry.
        vg_locked state("vg_worker_thread", &worker_->stateMutex);
        vg_check_file(digest_, &cacheHit);
    }
    vg_worker_growth_step();
    // Held by hand up to VGUNLOCK, so a return added in between would have to unlock first. The
    // growth step before it, and the end-of-check step and the send after it, run without this
    // lock.
    VGLOCK("vg_worker_thread", &worker_->checkMutex);
    if (worker_->disabled) {
        allowAtOnce();
    } else if (readStopping() || cacheHit != 0) {
        if (*path_ != '\0') {
            vg_log_debug("vg_worker_thread: ignore %s (tid %u)", path_, checkThreadId());
        }
        allowAtOnce();
    } else {
        decide();
    }
    VGUNLOCK("vg_worker_thread", &worker_->checkMutex);
    vg_worker_end_of_check_step();
    return sendVerdict(threatFlag_ || !keep_ ? kvq::KVQ_RESULT_DENY : kvq::KVQ_RESULT_ALLOW);
}

// Wipes whatever the check has found so far, including descriptors from earlier disinfection
// passes, so the verdict is allow and nothing is reported. It can be called before a scan or in
// the middle of the loop.
void Check::allowAtOnce() {
    threatFlag_ = false;
    keep_ = true;
    allowedAtOnce_ = true;
    releaseAll(threatScans_);
    threats_.reset();
}

void Check::decide() {
    scanData();
    // After allowAtOnce there is nothing left to tell, and the engine's gathered threats must not
    // be added to an allowed access.
    if (!allowedAtOnce_) {
        report();
    }
}

void Check::scanData() {
    for (;;) {
        worker_->stream->socket = connection_;
        // Every round reads the data again from the start, since a disinfection pass may have
        // changed it. `threatFound` is 0 in the first round and 1 in the rounds that follow a
        // threat.
        worker_->stream->position = 0;
        worker_->stream->threatFound = threatFlag_ ? 1 : 0;
        void* resultsObject = nullptr;
        const ORVEX_RESULT result = worker_->engine->slots->ScanStream(
            worker_->engine, "", &TAVREL_IID_ORVEXSTREAM2, asOrvexStream(worker_->stream),
            &TAVREL_IID_ENUM_SKORLRESULTS2, &resultsObject);
        finishReads(*worker_->stream);
        auto* results = static_cast<OrvexEnumerator*>(resultsObject);
        bool stopping = false;
        {
            vg_locked state("vg_worker_thread", &worker_->stateMutex);
            stopping = worker_->stopping;
            // Counts scans, not files: a file disinfected in two passes and then found clean adds
            // 3.
            ++worker_->scanned;
        }
        // A stop request overrides the result, even a threat: the results are dropped and the
        // access is allowed.
        if (stopping) {
            release(results);
            allowAtOnce();
            return;
        }
        if (result != kThreat) {
            nonThreat(result);
            release(results);
            return;
        }
        if (*path_ != '\0') {
            vg_log_debug("vg_worker_thread: virus in %s (tid: %u)", path_, checkThreadId());
        }
        ++threatScanCount_;
        // Stays set unless a later scan, application control or a stop clears it, so each plain
        // return below means deny.
        threatFlag_ = true;
        if (onlyControlledApplications(results)) {
            // Application control decides, whether or not disinfection is on: disinfecting an
            // allowed application would change or deny it.
            threatScans_.push_back(results);
            applicationControl();
            return;
        }
        if (!disinfect_) {
            // `threatScans_` now owns the results, and vg_worker_report releases them and empties
            // it.
            threatScans_.push_back(results);
            vg_worker_report(threatScans_, threats_);
            return;
        }
        // The pass releases `results`, which must not be touched after this line.
        const bool allDisinfected =
            disinfectPass(worker_->engine, results, "vg_worker_disinfect", threats_);
        // Threat scans 1 to 99 may lead to another round. At the 100th, 100 < 100 is false, so the
        // loop ends with the threat flag set even though that pass disinfected everything.
        if (allDisinfected && threatScanCount_ < kMaxThreatScans) {
            continue;
        }
        // Catches a stop that came in during the disinfection pass, which the check after the scan
        // could not see.
        if (readStopping()) {
            allowAtOnce();
        }
        return;
    }
}

// Decides on a result made up only of controlled applications, which scanData has put in
// `threatScans_`. An access without the execute bit is let through and not reported. For one with
// it, the lists are consulted only when the worker's flag is set; otherwise it is let through as
// well. None of these paths reaches nonThreat, so the file is not cached and its attributes are
// not scanned.
void Check::applicationControl() {
    if ((header_.action & kExecuteBit) == 0) {
        // Each disable needs its enable on every path; the hooks are called between the two.
        vg_scan_send_disable();
        const std::string_view path(path_);
        if (const std::size_t at = path.find("Info.plist"); at != std::string_view::npos) {
            // Drops the slash before the file name: in "/Apps/X/Info.plist" the match is at 8, and
            // the first 7 characters give "/Apps/X". A match at 0 would make `at - 1` wrap round,
            // hence the separate case.
            const std::string_view folder = path.substr(0, at == 0 ? 0 : at - 1);
            hooks_.systemLog("prepare " + std::string(folder) +
                             " for exclusion, detected on info.plist scan");
        }
        vg_scan_send_enable();
        threatFlag_ = false;
        releaseAll(threatScans_);
        return;
    }
    std::unique_ptr<vg_threat_descriptor> applications;
    // Goes into a separate list so that an application that is let through does not end up in
    // `threats_` and get reported.
    vg_worker_report(threatScans_, applications);
    bool detectButDontBlock = false;
    {
        vg_locked state("vg_worker_thread", &worker_->stateMutex);
        detectButDontBlock = worker_->detectButDontBlock;
    }
    if (!detectButDontBlock) {
        threatFlag_ = false;
        return;
    }
    vg_scan_send_disable();
    const vg_worker_application_lists lists = hooks_.applicationLists();
    // The front descriptor is the last item reported, and its name and group stand for the whole
    // result. The list is empty when every item was skipped, which gives an empty name and group
    // 0.
    const std::string name = applications ? applications->longName : std::string();
    const std::int32_t group = applications ? applications->subtype : 0;
    bool deny = false;
    // The allowed list is asked first, so an allowed name wins even when its group is blocked. An
    // application in none of the lists is let through.
    if (listHoldsName(lists.allowed, name)) {
        deny = false;
    } else if (listHoldsName(lists.blocked, name) || listHoldsGroup(lists.blockedGroups, group)) {
        deny = true;
    }
    vg_scan_send_enable();
    threatFlag_ = deny;
    if (deny) {
        prependAll(threats_, std::move(applications));
    }
}

// Ends the scan loop for any result but a threat. Descriptors from earlier passes stay in
// `threats_`, so a file that was disinfected is allowed and still reported.
void Check::nonThreat(ORVEX_RESULT result) {
    if (header_.path_length != 0) {
        vg_log_debug("vg_worker_thread: clean file %s (tid: %u)", path_, checkThreadId());
    }
    threatFlag_ = false;
    // For any other result the error hook is told, and the return skips the attribute scan and the
    // cache, so a failed scan is not remembered as clean.
    if (result != ORVEX_S_OK && result != kCleanWithWarning) {
        hooks_.notifyError(path_, static_cast<std::uint32_t>(result));
        return;
    }
    keep_ = true;
    bool scanAttributes = false;
    {
        vg_locked state("vg_worker_thread", &worker_->stateMutex);
        scanAttributes = worker_->scanExtendedAttributes;
    }
    if (scanAttributes && *path_ != '\0') {
        keep_ = vg_worker_scan_extended_attributes(worker_, path_, disinfect_, threats_);
    }
    vg_locked state("vg_worker_thread", &worker_->stateMutex);
    // Only a file that was clean at its first scan is cached; one that needed disinfection is
    // scanned again at its next access. The settings flag is tested under the same lock as the
    // add, so no holder of stateMutex can change it in between.
    if (threatScanCount_ == 0 && !worker_->settingsChanged && keep_) {
        vg_check_add(digest_);
    }
}

void Check::report() {
    // The engine's gathered threats are added only when access is denied, while `threats_` can
    // also hold disinfected items of an allowed file.
    if (threatFlag_ || !keep_) {
        reportAccumulatedThreats(worker_->engine, threats_);
    }
    if (threats_) {
        // The hook takes over the list, so `threats_` is empty afterwards.
        hooks_.notifyVirus(path_, std::move(threats_));
    }
}

vg_check_outcome Check::sendVerdict(std::uint8_t verdict) {
    // Zero-filled, so bytes beyond the header and the verdict go out as zeros and not as stack
    // contents.
    std::uint8_t message[kvq::KVQ_MESSAGE_MIN_SIZE] = {};
    kvq::kext_file_request_header header{};
    header.request = kvq::KVQ_KCTL_REQ_COMPLETE;
    // One byte follows the header: the verdict.
    header.length = 1;
    std::memcpy(message, &header, sizeof header);
    message[sizeof header] = verdict;
    for (;;) {
        // Without MSG_NOSIGNAL, sending to a closed stream peer would raise SIGPIPE, which by
        // default ends the process; with it the call fails with EPIPE.
        if (::send(connection_, message, sizeof message, MSG_NOSIGNAL) >= 0) {
            return vg_check_outcome::Answered;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
            return vg_check_outcome::ConnectionEnded;
        }
        vg_log_debug("vg_worker_thread: send failed: %s (tid: %u)", std::strerror(error),
                     checkThreadId());
        // As for a failed receive: the extension answers this file by its rule for failures.
        return vg_check_outcome::ConnectionEnded;
    }
}

// One attribute value scanned, disinfected and rescanned as needed. False when the scan of
// the attributes must end: the value held a threat left standing or could not be written back.
class AttributeScan {
  public:
    AttributeScan(vg_worker_context* worker, const char* path, bool disinfect,
                  std::unique_ptr<vg_threat_descriptor>& threats)
        : worker_(worker), path_(path), disinfect_(disinfect), threats_(threats),
          hooks_(vg_worker_current_hooks()) {}

    bool run();

  private:
    // False when reading failed (the scan ends, keep unchanged).
    bool scanValue(const char* name);

    vg_worker_context* worker_;
    const char* path_;
    bool disinfect_;
    // Refers to the caller's list, so what is found here joins the threats found in the data.
    std::unique_ptr<vg_threat_descriptor>& threats_;
    const vg_worker_hooks& hooks_;
    bool keep_ = true;
    // Not reset between attributes: 60 threat scans on one value and 40 on the next reach the
    // limit of 100 together.
    std::size_t threatScans_ = 0;
};

bool AttributeScan::run() {
    // The `l` calls act on a symbolic link itself, not on its target. This first call only asks
    // for the size; if the list grows before the second, that one fails and the method returns
    // true without scanning.
    const ssize_t size = ::llistxattr(path_, nullptr, 0);
    if (size < 0) {
        vg_log_debug("vg_worker_scan_extended_attributes: listxattr failed: %s",
                     std::strerror(errno));
        return true;
    }
    if (size == 0) {
        return true;
    }
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::llistxattr(path_, names.data(), names.size());
    if (got < 0) {
        vg_log_debug("vg_worker_scan_extended_attributes: listxattr failed: %s",
                     std::strerror(errno));
        return true;
    }
    names.resize(static_cast<std::size_t>(got));
    bool stopping = false;
    {
        vg_locked state("vg_worker_thread", &worker_->stateMutex);
        stopping = worker_->stopping;
    }
    std::size_t at = 0;
    while (at < names.size() && !stopping && keep_) {
        const std::string name(names.c_str() + at);
        // The names lie one after another, each ended by a NUL. For "user.a" and "security.b" the
        // position goes from 0 to 7 and then to 18, the end.
        at += name.size() + 1;
        if (!name.starts_with(kUserAttributePrefix)) {
            continue;
        }
        if (!scanValue(name.c_str())) {
            break;
        }
        vg_locked state("vg_worker_thread", &worker_->stateMutex);
        stopping = worker_->stopping;
    }
    return keep_;
}

bool AttributeScan::scanValue(const char* name) {
    const ssize_t size = ::lgetxattr(path_, name, nullptr, 0);
    // An empty value still gets a one-byte buffer, because a size of 0 would make lgetxattr report
    // the size again instead of reading. The resize below brings the string back to what was read.
    std::string value(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
    const ssize_t got = size < 0 ? -1 : ::lgetxattr(path_, name, value.data(), value.size());
    if (got < 0) {
        vg_log_debug("vg_worker_scan_extended_attributes: getxattr failed: %s",
                     std::strerror(errno));
        return false;
    }
    value.resize(static_cast<std::size_t>(got));
    bool disinfected = false;
    for (;;) {
        void* resultsObject = nullptr;
        const ORVEX_RESULT result = worker_->engine->slots->ScanBuffer(
            worker_->engine, "", static_cast<std::uint32_t>(value.size()), value.data(),
            &TAVREL_IID_ENUM_SKORLRESULTS2, &resultsObject);
        auto* results = static_cast<OrvexEnumerator*>(resultsObject);
        if (result != kThreat) {
            release(results);
            if (result != ORVEX_S_OK && result != kCleanWithWarning) {
                hooks_.notifyError(path_, static_cast<std::uint32_t>(result));
            }
            // Written back only after a disinfection pass, and once a scan no longer reports a
            // threat. XATTR_REPLACE makes the call fail if the attribute has gone meanwhile,
            // rather than create it anew.
            if (disinfected &&
                ::lsetxattr(path_, name, value.data(), value.size(), XATTR_REPLACE) != 0) {
                vg_log_debug("vg_worker_scan_extended_attributes: setxattr failed: %s",
                             std::strerror(errno));
                keep_ = false;
            }
            return true;
        }
        ++threatScans_;
        if (!disinfect_) {
            // The report function releases what its vector holds, so the single result is wrapped
            // in one to hand over its ownership.
            std::vector<OrvexEnumerator*> scans{results};
            vg_worker_report(scans, threats_);
            keep_ = false;
            return true;
        }
        const bool all = disinfectPass(worker_->engine, results,
                                       "vg_worker_disinfect_extended_attribute", threats_);
        if (all && threatScans_ < kMaxThreatScans) {
            disinfected = true;
            // Scans the same buffer again; the file's attribute stays untouched until the value
            // comes out without a threat.
            continue;
        }
        keep_ = false;
        return true;
    }
}

} // namespace

// Takes over the enumerators: each is released and the vector comes back empty, so callers must
// not use them again. Null entries are tolerated. Descriptors are added in front of those already
// in `threats`.
void vg_worker_report(std::vector<OrvexEnumerator*>& enumerators,
                      std::unique_ptr<vg_threat_descriptor>& threats) {
    for (OrvexEnumerator* enumerator : enumerators) {
        if (enumerator != nullptr) {
            reportEnumerator(enumerator, threats);
        }
    }
    releaseAll(enumerators);
}

// Returns false when the access should be denied because of an attribute. When called from a
// check, checkMutex is held but stateMutex must not be, since the scan takes it between
// attributes.
bool vg_worker_scan_extended_attributes(vg_worker_context* worker, const char* path, bool disinfect,
                                        std::unique_ptr<vg_threat_descriptor>& threats) {
    return AttributeScan(worker, path, disinfect, threats).run();
}

vg_check_outcome vg_worker_check(vg_worker_context* worker, int connection, bool disinfect) {
    // A new Check for each request means that flags, counts and threats never carry over to the
    // next one.
    return Check(worker, connection, disinfect).run();
}

} // namespace tavrel::onaccess
