/*
 * Brings an engine instance up through four calls in a fixed order, and takes it down again.
 * createEngine stops at the first call that fails and returns it with its code, which nameOf and
 * failureText turn into log wording. Separately, takeDataFileItem copies an enumerator item into
 * plain values, so that nothing of the engine's object is needed afterwards.
 */
#include "enginehost/binding/engine_instance.h"

namespace tavrel::enginebinding {

const char* nameOf(InstanceCall call) {
    switch (call) {
    case InstanceCall::DllGetClassObject:
        return "DllGetClassObject";
    case InstanceCall::CreateInstance:
        return "CreateInstance";
    case InstanceCall::InitialiseWithMoniker:
        return "InitialiseWithMoniker";
    case InstanceCall::RegisterNotification:
        return "RegisterNotification";
    }
    // Reached only by a value outside the enumeration; a new call needs a case both here and in
    // failureText.
    return "";
}

const char* failureText(InstanceCall call) {
    switch (call) {
    case InstanceCall::DllGetClassObject:
        return "Failed to get class factory interface";
    case InstanceCall::CreateInstance:
        return "Failed to get a CORVEX3 interface";
    case InstanceCall::InitialiseWithMoniker:
        return "Failed to initialise Orvex";
    case InstanceCall::RegisterNotification:
        return "Could not register notification interface with Orvex.";
    }
    return "";
}

std::optional<InstanceFailure> createEngine(const char* moniker, HostNotify* notify, void* token,
                                            OrvexEngine*& engine) {
    // The sink's one reference is given back on every path: the engine holds its own once the
    // registration took it.
    struct NotifyReference {
        HostNotify* notify;
        ~NotifyReference() { release(asOrvexNotify(notify)); }
    } reference{notify};

    void* factoryObject = nullptr;
    ORVEX_RESULT result =
        DllGetClassObject(&TAVREL_CLASSID_ORVEX, &IID_IClassFactory, &factoryObject);
    // A null object counts as a failure even when the code is not negative, so a caller must go by
    // the returned optional and not by the sign of its result.
    if (result < 0 || factoryObject == nullptr) {
        return InstanceFailure{InstanceCall::DllGetClassObject, result};
    }
    auto* factory = static_cast<OrvexClassFactory*>(factoryObject);
    void* engineObject = nullptr;
    result = factory->slots->CreateInstance(factory, nullptr, &TAVREL_IID_ORVEX4, &engineObject);
    // The factory serves this one call; releasing it before the check covers success and failure
    // alike.
    release(factory);
    // Returns up to this one leave `engine` as the caller passed it, so it has to start out null
    // for a following shutDownEngine to do nothing.
    if (result < 0 || engineObject == nullptr) {
        return InstanceFailure{InstanceCall::CreateInstance, result};
    }
    engine = static_cast<OrvexEngine*>(engineObject);
    if ((result = engine->slots->InitialiseWithMoniker(engine, moniker)) < 0) {
        return InstanceFailure{InstanceCall::InitialiseWithMoniker, result};
    }
    // The tag names the interface the sink was made for, and with it which slot table the engine
    // may use. It is read through `notify`, which therefore must not be null; the reference held
    // above keeps the sink alive until this function returns.
    const OrvexGuid* interface = orvex_guid_equal(&notify->typeTag, &TAVREL_IID_SKORLNOTIFY3)
                                     ? &TAVREL_IID_SKORLNOTIFY3
                                     : &TAVREL_IID_SKORLNOTIFY2;
    result = engine->slots->RegisterNotification(engine, interface, notify, token);
    if (result < 0) {
        return InstanceFailure{InstanceCall::RegisterNotification, result};
    }
    return std::nullopt;
}

void shutDownEngine(OrvexEngine*& engine) {
    if (engine == nullptr) {
        return;
    }
    // Shutdown needs the instance alive, so it precedes the release; clearing the caller's pointer
    // makes a second call harmless.
    engine->slots->Shutdown(engine);
    release(engine);
    engine = nullptr;
}

std::optional<DataFileItem> takeDataFileItem(OrvexJdfDetails* item) {
    char name[1024] = {};
    std::uint32_t state = 0, data = 0, type = 0;
    // The chain stops at the first failing read. The data value is not passed on, yet failing to
    // read it still rejects the item.
    const bool read = item->slots->GetName(item, sizeof name, name, nullptr) >= 0 &&
                      item->slots->GetState(item, &state) >= 0 &&
                      item->slots->GetData(item, &data) >= 0 &&
                      item->slots->GetType(item, &type) >= 0;
    release(item);
    if (!read) {
        return std::nullopt;
    }
    // Ends the name even if GetName filled the whole buffer, leaving at most 1023 characters.
    name[sizeof name - 1] = '\0';
    return DataFileItem{name, state, type};
}

} // namespace tavrel::enginebinding
