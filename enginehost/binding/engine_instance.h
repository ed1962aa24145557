// The steps of an engine instance's life that every engine binding takes the same way: creating
// the instance through the engine's class factory, naming it, registering its notify sink, and
// shutting it down; and reading the data-file items its version enumerator lists. Each binding
// judges a failure in its own way (a fatal stop, or a failed set-up), so the steps say which
// call failed and with what code, and log nothing.
//
// Not for: the options a binding writes (engine_options.h), or loading the virus data.
// Threads: any thread, one engine instance at a time.
#pragma once

#include "enginehost/binding/host_objects.h"
#include "outside/orvex/orvex_abi.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::enginebinding {

template <typename Object> void release(Object* object) {
    if (object != nullptr) {
        object->slots->Release(object);
    }
}

// The engine calls of an instance's creation, in their order.
enum class InstanceCall {
    DllGetClassObject,
    CreateInstance,
    InitialiseWithMoniker,
    RegisterNotification
};

struct InstanceFailure {
    InstanceCall call;
    ORVEX_RESULT result;
};

// The call's name ("InitialiseWithMoniker") and what its failure means ("Failed to initialise
// Orvex"), as both bindings log them.
const char* nameOf(InstanceCall call);
const char* failureText(InstanceCall call);

// Creates an engine instance, initialises it under `moniker` and registers `notify` (whose
// reference this takes, registered or not) with `token` under the sink's own interface.
// `engine` holds the instance as soon as it exists, also when a later call fails, so that the
// caller shuts down what was made. Nothing on success, else the failing call.
std::optional<InstanceFailure> createEngine(const char* moniker, HostNotify* notify, void* token,
                                            OrvexEngine*& engine);

// Shuts the instance down and releases it; nothing when there is none.
void shutDownEngine(OrvexEngine*& engine);

// One item of the data-file enumerator: its name, state and type.
struct DataFileItem {
    std::string name;
    std::uint32_t state = 0;
    std::uint32_t type = 0;
};

// The item's details, or nothing when any of its reads fails; the item is released either way.
std::optional<DataFileItem> takeDataFileItem(OrvexJdfDetails* item);

} // namespace tavrel::enginebinding
