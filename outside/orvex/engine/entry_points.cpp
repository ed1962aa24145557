// DllGetClassObject and the class factory that creates engine instances.

#include "outside/orvex/engine/engine_instance.h"

namespace orvex {

namespace {

bool isEntryGuid(const OrvexGuid* a, const OrvexGuid& b) {
    return orvex_guid_equal(a, &b) != 0;
}

// The factory carries no state of its own; this empty type fills the data parameter of
// ValueObject.
struct NoData {};
// Declared ahead of its definition because ClassFactory takes the table's address as a template
// argument, while the table's initialiser in turn names ClassFactory.
extern const OrvexClassFactorySlots kFactorySlots;
using ClassFactory = ValueObject<Object, OrvexClassFactory, NoData, &kFactorySlots>;

ORVEX_RESULT createInstance(OrvexClassFactory* abi, void* outer, const OrvexGuid* iid,
                            void** object) {
    // The output is cleared only after these checks, so a host that gets ORVEX_E_INVALIDARG finds
    // its pointer unchanged.
    if (implementationOf<ClassFactory>(abi) == nullptr || iid == nullptr || object == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *object = nullptr;
    if (outer != nullptr) {
        return ORVEX_E_NOINTERFACE; // no aggregation
    }
    auto engine = makeObject<EngineInstance>();
    // Each call creates a separate engine with its own options and threats; only the virus data is
    // shared. An interface the engine lacks is reported by handOut.
    return handOut(*engine, iid, object);
}

const OrvexClassFactorySlots kFactorySlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ClassFactory, OrvexClassFactory),
    .CreateInstance = guarded<createInstance>,
    .reserved4 = notImplemented,
};

} // namespace

} // namespace orvex

namespace orvex {
namespace {

ORVEX_RESULT getClassObject(const OrvexGuid* clsid, const OrvexGuid* iid, void** factory) {
    if (clsid == nullptr || iid == nullptr || factory == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *factory = nullptr;
    // This is the only class served. A different class id gets ORVEX_E_NOINTERFACE and a null
    // factory.
    if (!isEntryGuid(clsid, TAVREL_CLASSID_ORVEX)) {
        return ORVEX_E_NOINTERFACE;
    }
    auto created = makeObject<ClassFactory>(IID_IClassFactory, NoData{});
    return handOut(*created, iid, factory);
}

} // namespace
} // namespace orvex

// C linkage keeps the exported name unmangled so that a host can look it up by name.
extern "C" ORVEX_RESULT DllGetClassObject(const OrvexGuid* clsid, const OrvexGuid* iid,
                                          void** factory) {
    return orvex::withBarrier([&] { return orvex::getClassObject(clsid, iid, factory); });
}
