// TavrelDataCheck: loads the virus data under the root prefix (TAVREL_ROOT) with the engine, the
// way the engines load it, and says whether it loads whole. The installation runs it on a new
// data set before putting it in force, in a process of its own, so that whatever the load does
// (a crash included) ends only this program.
//
// Exit status: 0 the data loads whole (standard output: "<data version> <threats>"); 1 it does
// not (standard error: why); 2 a wrong command line.
#include "enginehost/binding/engine_instance.h"
#include "enginehost/binding/engine_options.h"
#include "enginehost/binding/host_objects.h"
#include "outside/orvex/orvex_abi.h"
#include "platform/posix/command_line.h"

#include <cstdio>
#include <string_view>

namespace {

using namespace tavrel;

constexpr std::string_view kUsage =
    "usage: TavrelDataCheck\n"
    "Loads the virus data under TAVREL_ROOT as the engines do; exits 0 when it loads whole.\n";

constexpr int kNotLoadable = 1;

ORVEX_RESULT goOn(void*, ORVEX_RESULT answer) {
    return answer;
}

unsigned hex(ORVEX_RESULT code) {
    return static_cast<unsigned>(code);
}

// TavrelScanD's options before its load. Vigimon allows partial data, which turns a data file
// that is missing or damaged from a failure into ORVEX_S_DATA_WARNING: both are refused here, so
// one load answers for both engines.
bool setEngineOptions(OrvexEngine* engine) {
    struct Option {
        const char* name;
        const char* value;
    };
    static constexpr Option kOptions[] = {{"PartialDataAllowed", "0"},
                                          {"OpenResourceFork", "0"},
                                          {"ThreatAccumulation", "0"},
                                          {"ReportAllStorage", "1"}};
    ORVEX_RESULT result = engine->slots->SetConfigDefaults(engine);
    if (result < 0) {
        std::fprintf(stderr, "TavrelDataCheck: SetConfigDefaults failed: 0x%08x\n", hex(result));
        return false;
    }
    for (const Option& option : kOptions) {
        result =
            enginebinding::setConfigValue(engine, option.name, ORVEX_CONFIG_DECIMAL, option.value);
        if (result < 0) {
            std::fprintf(stderr, "TavrelDataCheck: SetConfigValue %s failed: 0x%08x\n", option.name,
                         hex(result));
            return false;
        }
    }
    return true;
}

// Whether every data file the container lists was loaded: one the engine could not read leaves the
// data set without its signatures. A file made for a newer engine is left out by every engine of
// this version alike, by design, so it refuses nothing.
bool everyDataFileLoaded(OrvexEnumerator* enumerator) {
    bool whole = true;
    enumerator->slots->Reset(enumerator);
    for (;;) {
        void* item = nullptr;
        if (enumerator->slots->Next(enumerator, 1, &item, nullptr) != ORVEX_S_OK ||
            item == nullptr) {
            return whole;
        }
        const auto details = enginebinding::takeDataFileItem(static_cast<OrvexJdfDetails*>(item));
        if (!details) {
            std::fprintf(stderr, "TavrelDataCheck: a data file's details cannot be read\n");
            whole = false;
        } else if (details->type != ORVEX_JDF_TYPE_CONTAINER &&
                   details->state != ORVEX_JDF_STATE_LOADED &&
                   details->state != ORVEX_JDF_STATE_OUTDATED &&
                   details->state != ORVEX_JDF_STATE_INCOMPATIBLE) {
            std::fprintf(stderr, "TavrelDataCheck: the data file %s was not loaded (state %u)\n",
                         details->name.c_str(), details->state);
            whole = false;
        }
    }
}

int check(OrvexEngine* engine) {
    if (!setEngineOptions(engine)) {
        return kNotLoadable;
    }
    ORVEX_RESULT result = engine->slots->LoadVirusData(engine);
    if (result != ORVEX_S_OK) {
        std::fprintf(stderr, "TavrelDataCheck: LoadVirusData failed: 0x%08x\n", hex(result));
        return kNotLoadable;
    }
    std::uint32_t version = 0, threatCount = 0;
    char dataVersion[1024] = {};
    OrvexDate date{};
    void* enumerator = nullptr;
    result = engine->slots->GetVirusEngineVersion(engine, &version, dataVersion, sizeof dataVersion,
                                                  &date, &threatCount, nullptr,
                                                  &TAVREL_IID_ENUM_JDFDETAILS, &enumerator);
    if (result < 0 || enumerator == nullptr) {
        std::fprintf(stderr, "TavrelDataCheck: GetVirusEngineVersion failed: 0x%08x\n",
                     hex(result));
        enginebinding::release(static_cast<OrvexEnumerator*>(enumerator));
        return kNotLoadable;
    }
    const bool whole = everyDataFileLoaded(static_cast<OrvexEnumerator*>(enumerator));
    enginebinding::release(static_cast<OrvexEnumerator*>(enumerator));
    if (!whole) {
        return kNotLoadable;
    }
    // Data that loads but detects nothing (every file left out as made for a newer engine, say)
    // would leave the engines guarding nothing while they say they are up to date.
    if (threatCount == 0) {
        std::fprintf(stderr, "TavrelDataCheck: the data set detects nothing\n");
        return kNotLoadable;
    }
    dataVersion[sizeof dataVersion - 1] = '\0';
    std::printf("%s %u\n", dataVersion, threatCount);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (const auto status = answerCommandLine(argc, argv, kUsage)) {
        return *status;
    }
    enginebinding::HostNotify* notify =
        enginebinding::newHostNotify(enginebinding::NotifyInterface::Version3, goOn);
    if (notify == nullptr) {
        std::fprintf(stderr, "TavrelDataCheck: out of memory\n");
        return kNotLoadable;
    }
    OrvexEngine* engine = nullptr;
    const auto failure = enginebinding::createEngine("TavrelDataCheck", notify, nullptr, engine);
    int status = kNotLoadable;
    if (failure) {
        std::fprintf(stderr, "TavrelDataCheck: %s [0x%08x]\n",
                     enginebinding::failureText(failure->call), hex(failure->result));
    } else {
        status = check(engine);
    }
    enginebinding::shutDownEngine(engine);
    return status;
}
