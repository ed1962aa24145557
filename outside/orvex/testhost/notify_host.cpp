/*
 * Receives a scanner's notifications through a table of C function pointers and records them in
 * the NotifyHost that owns the handle, so that a test can check afterwards what was reported.
 * Callbacks that touch state find that owner through of(). Threats and errors arrive as untyped
 * pointers, so their interface id is checked before the cast. The returned codes steer the scan:
 * go on, go on after a threat, or stop.
 */
#include "outside/orvex/testhost/host_objects.h"

namespace orvex::testhost {

const OrvexNotifySlots NotifyHost::kSlots = {
    .QueryInterface = NotifyHost::queryInterface,
    .AddRef = NotifyHost::addRef,
    .Release = NotifyHost::release,
    .OnFileFound = NotifyHost::fileFound,
    .OnVirusFound = NotifyHost::virusFound,
    .OnErrorFound = NotifyHost::errorFound,
    .OkToContinue = NotifyHost::okToContinue,
    .OnClassification = NotifyHost::classification,
    .OnStreamFound = NotifyHost::streamFound,
};

NotifyHost::NotifyHost() : handle_{{&kSlots}, this} {}

// The address of kSlots serves as the type check: only a handle that carries it is cast. The cast
// needs the OrvexNotify to sit at the very start of Handle, which is how the constructor fills it.
NotifyHost* NotifyHost::of(OrvexNotify* abi) {
    return abi == nullptr || abi->slots != &kSlots ? nullptr
                                                   : reinterpret_cast<Handle*>(abi)->owner;
}

ORVEX_RESULT NotifyHost::queryInterface(OrvexNotify* abi, const OrvexGuid* iid, void** out) {
    NotifyHost* self = of(abi);
    if (self == nullptr || iid == nullptr || out == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    if (!orvex_guid_equal(iid, &IID_IUnknown) && !orvex_guid_equal(iid, &TAVREL_IID_SKORLNOTIFY3)) {
        return ORVEX_E_NOINTERFACE;
    }
    // The caller gets a reference of its own, to be given back through release(). The error
    // returns above leave *out as it was.
    ++self->references_;
    *out = abi;
    return ORVEX_S_OK;
}

uint32_t NotifyHost::addRef(OrvexNotify* abi) {
    NotifyHost* self = of(abi);
    return self == nullptr ? 0 : ++self->references_;
}

uint32_t NotifyHost::release(OrvexNotify* abi) {
    NotifyHost* self = of(abi);
    // The count stops at zero instead of wrapping round, and reaching zero deletes nothing here.
    return self == nullptr || self->references_ == 0 ? 0 : --self->references_;
}

ORVEX_RESULT NotifyHost::fileFound(OrvexNotify* abi, void* token, const char* name) {
    NotifyHost* self = of(abi);
    if (self == nullptr || name == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    self->tokens.push_back(token);
    self->filesFound.emplace_back(name);
    return ORVEX_S_CONTINUE;
}

ORVEX_RESULT NotifyHost::virusFound(OrvexNotify* abi, void* token, const OrvexGuid* iid,
                                    void* result) {
    NotifyHost* self = of(abi);
    if (self == nullptr || result == nullptr || !orvex_guid_equal(iid, &TAVREL_IID_SKORLRESULTS)) {
        return ORVEX_E_INVALIDARG;
    }
    self->tokens.push_back(token);
    auto* item = static_cast<OrvexResult*>(result);
    // Zeroed, so that a getter that writes nothing still leaves an empty, terminated string to
    // record.
    char name[512] = {};
    item->slots->GetVirusName(item, sizeof name, name, nullptr);
    self->threatNames.emplace_back(name);
    return ORVEX_S_CONTINUE_AFTER_THREAT;
}

ORVEX_RESULT NotifyHost::errorFound(OrvexNotify* abi, void* token, const OrvexGuid* iid,
                                    void* error) {
    NotifyHost* self = of(abi);
    if (self == nullptr || error == nullptr || !orvex_guid_equal(iid, &TAVREL_IID_SKORLERROR)) {
        return ORVEX_E_INVALIDARG;
    }
    self->tokens.push_back(token);
    auto* item = static_cast<OrvexError*>(error);
    int32_t code = 0;
    char location[1024] = {};
    item->slots->GetErrorCode(item, &code);
    item->slots->GetLocationInformation(item, sizeof location, location, nullptr);
    self->errorCodes.push_back(code);
    self->errorLocations.emplace_back(location);
    return ORVEX_S_CONTINUE;
}

ORVEX_RESULT NotifyHost::okToContinue(OrvexNotify* abi, void* token, uint32_t, uint32_t,
                                      const char*) {
    NotifyHost* self = of(abi);
    if (self == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    self->tokens.push_back(token);
    ++self->okToContinueCalls;
    // Calls count from 1: with stopFromCall_ at 3, two questions are answered with continue, the
    // third and later ones with stop. Zero never stops.
    const bool stop = self->stopFromCall_ > 0 && self->okToContinueCalls >= self->stopFromCall_;
    return stop ? ORVEX_S_STOP : ORVEX_S_CONTINUE;
}

// Answers without looking up the owner, so neither the token nor the text is recorded.
ORVEX_RESULT NotifyHost::classification(OrvexNotify*, void*, uint32_t, const char*) {
    return ORVEX_S_CONTINUE;
}

ORVEX_RESULT NotifyHost::streamFound(OrvexNotify*, void*, const char*) {
    return ORVEX_S_CONTINUE;
}

} // namespace orvex::testhost
