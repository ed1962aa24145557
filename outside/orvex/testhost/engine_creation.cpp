/*
 * Obtains an engine in two steps, a class factory first and then an instance from it. Either step
 * that fails is named in the optional failure text, and the caller gets nullptr.
 */
#include "outside/orvex/testhost/engine_creation.h"

namespace orvex::testhost {

OrvexEngine* createEngine(std::string* failure) {
    const auto fail = [failure](const char* step, ORVEX_RESULT result) -> OrvexEngine* {
        if (failure != nullptr) {
            *failure = std::string(step) + " answered " + std::to_string(result);
        }
        return nullptr;
    };
    void* factory = nullptr;
    ORVEX_RESULT result = DllGetClassObject(&TAVREL_CLASSID_ORVEX, &IID_IClassFactory, &factory);
    if (result != ORVEX_S_OK || factory == nullptr) {
        return fail("DllGetClassObject", result);
    }
    auto* classFactory = static_cast<OrvexClassFactory*>(factory);
    void* engine = nullptr;
    result =
        classFactory->slots->CreateInstance(classFactory, nullptr, &TAVREL_IID_ORVEX4, &engine);
    // Released before the result is checked, so the factory's reference is given back on failure
    // as well as success.
    classFactory->slots->Release(classFactory);
    if (result != ORVEX_S_OK || engine == nullptr) {
        return fail("CreateInstance", result);
    }
    return static_cast<OrvexEngine*>(engine);
}

} // namespace orvex::testhost
