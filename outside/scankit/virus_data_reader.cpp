/*
 * Creates an engine of its own through the class factory, lets it load the virus data, asks it for
 * its versions and releases it again, so each call repeats the whole load.
 */
#include "outside/scankit/virus_data_reader.h"

#include "outside/orvex/orvex_abi.h"

namespace scankit {

pl::Dictionary QDMVirusDataReader::versionDictionary() const {
    void* factory = nullptr;
    if (DllGetClassObject(&TAVREL_CLASSID_ORVEX, &IID_IClassFactory, &factory) != ORVEX_S_OK ||
        factory == nullptr) {
        return {};
    }
    auto* classFactory = static_cast<OrvexClassFactory*>(factory);
    void* instance = nullptr;
    const ORVEX_RESULT created =
        classFactory->slots->CreateInstance(classFactory, nullptr, &TAVREL_IID_ORVEX4, &instance);
    // Released before the outcome is looked at, so the early return below does not leak the
    // factory.
    classFactory->slots->Release(classFactory);
    if (created != ORVEX_S_OK || instance == nullptr) {
        return {};
    }
    auto* engine = static_cast<OrvexEngine*>(instance);
    pl::Dictionary versions;
    uint32_t version = 0;
    char dataVersion[1024] = {};
    OrvexDate date{};
    uint32_t threatCount = 0;
    // The && chain fixes the order and stops at the first negative result, which leaves `versions`
    // empty; Shutdown and Release run either way.
    if (engine->slots->InitialiseWithMoniker(engine, "QDMVirusDataReader") >= 0 &&
        engine->slots->SetConfigDefaults(engine) >= 0 &&
        engine->slots->LoadVirusData(engine) >= 0 &&
        engine->slots->GetVirusEngineVersion(engine, &version, dataVersion, sizeof dataVersion,
                                             &date, &threatCount, nullptr, nullptr, nullptr) >= 0) {
        // The high 16 bits come before the dot and the low 16 after it: 0x00030052 gives "3.82".
        versions[std::string(kVersionEngineKey)] =
            std::to_string(version >> 16) + "." + std::to_string(version & 0xffff);
        versions[std::string(kVersionDataKey)] = std::string(dataVersion);
        versions[std::string(kVersionThreatCountKey)] = threatCount;
    }
    engine->slots->Shutdown(engine);
    engine->slots->Release(engine);
    return versions;
}

} // namespace scankit
