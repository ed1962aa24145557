// The scripted test double of the Orvex engine: the same entry points (DllGetClassObject,
// CreateQuorbeler, CreateQuorbelArchList) and slot tables as liborvex, answering what each test
// scripts and recording every call, for the branch tests of the suite's engine bindings. A test
// executable links the static library orvex_double instead of the engine.
//
// Every entry point and slot reads Script::current(). A call whose name has scripted failures
// queued answers the next of them; otherwise it does its default: success, with the values
// below. Call names are the slot names of orvex_abi.h ("LoadVirusData", "SetConfigDefaults",
// "CreateQuorbeler", ...); the option calls add the option's name ("SetConfigValue FullSkorl",
// "GetConfigValue FullSkorl"), the scan-context calls theirs ("SetNumberProperty ReadOnly",
// "QueryInterface ScanContext"), and enumerators their kind ("Results Reset", "JDF Next",
// "Threats Reset", "Components Next"). Failures of an item's own slots are scripted on the item.
//
// Not for: detecting anything; that is the real engine's job.
#pragma once

#include "outside/orvex/orvex_abi.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orvex::testdouble {

struct ScriptedItem {
    std::string name = "Scripted.Threat";
    std::uint32_t virusType = ORVEX_VIRUS_TYPE_VIRUS;
    std::string location;
    bool disinfectable = false;
    bool singleComponent = true;
    bool fullScanRequired = false;
    // Controlled applications (type 7): the identity's subtype and long name.
    std::uint32_t subtype = 0;
    std::string longName;
    // What Disinfect answers for this item.
    ORVEX_RESULT disinfectResult = ORVEX_S_OK;
    // Slots of this item that fail: "IsDisinfectable", "GetVirusType", "GetVirusName",
    // "GetLocationInformation", "IsFullScanRequired", "IsSingleComponent", "GetIdentity",
    // "Identity GetSubtype", "Identity GetName".
    std::map<std::string, ORVEX_RESULT> failures;
};

struct ScriptedScan {
    ORVEX_RESULT result = ORVEX_S_OK;
    std::vector<ScriptedItem> items;
    // A result enumerator is handed out when there are items, or always when this is set.
    bool alwaysHandOutResults = false;
    // Before answering: read this many bytes through the host stream (kept in streamData), ask
    // OkToContinue this many times (a stop answer ends the scan with ORVEX_E_SCAN_STOPPED), and
    // tell OnVirusFound about each item.
    std::uint32_t readBytes = 0;
    int okToContinueCalls = 0;
    bool announceItems = true;
    // Runs after the reads, before the callbacks: what a test needs to happen mid-scan.
    std::function<void()> whileScanning{};
};

struct ScriptedJdf {
    std::string name;
    std::uint32_t type = ORVEX_JDF_TYPE_DATA;
    std::uint32_t state = ORVEX_JDF_STATE_LOADED;
    std::uint32_t data = 0;
    // "GetName", "GetType", "GetState", "GetData".
    std::map<std::string, ORVEX_RESULT> failures;
};

struct ScriptedThreat {
    std::string name;
    std::uint32_t number = ORVEX_VIRUS_TYPE_VIRUS;
    bool disinfectable = false;
    bool rebootRequired = false;
    bool fullScanRequired = false;
    std::vector<std::string> components;
    // "GetName", "GetNumber", "IsDisinfectable", "IsRebootRequired", "IsFullScanRequired",
    // "GetComponents".
    std::map<std::string, ORVEX_RESULT> failures;
};

class Script {
  public:
    static Script& current();

    // Back to the defaults; recorded calls and values are forgotten.
    void reset();

    // The next `times` calls of that name answer result.
    void fail(const std::string& call, ORVEX_RESULT result, int times = 1);

    // Scans, consumed one per ScanBuffer or ScanStream; without one a scan answers clean.
    std::deque<ScriptedScan> scans;

    // What GetVirusEngineVersion answers.
    std::uint32_t version = (3u << 16) | 2u;
    std::uint32_t extendedVersion = (5u << 16) | 0xffffu;
    std::string dataVersion = "1.0.0";
    OrvexDate date{2024, 6, 6, 1};
    std::uint32_t threatCount = 0;
    std::vector<ScriptedJdf> jdfs;

    // Option names of the container's archive types (CreateQuorbelArchList).
    std::vector<std::string> archiveOptions;
    // Accumulated threats (GetThreats).
    std::vector<ScriptedThreat> threats;

    // Option names SetConfigValue and GetConfigValue refuse as unsupported.
    std::set<std::string> unsupportedOptions;
    // Values written, read back by GetConfigValue (preset them to script the current value).
    std::map<std::string, std::string> options;

    // What happened: one line per call, "Name argument ...".
    std::vector<std::string> calls;
    std::string streamData;
    std::vector<ORVEX_RESULT> callbackAnswers;
    std::vector<std::string> disinfected;
    // Objects handed out and not yet released.
    std::atomic<int> liveObjects{0};
    // The notification host and token last registered.
    void* notifyHost = nullptr;
    void* notifyToken = nullptr;

    // Internal: the scripted answer for a call, if any (consumed).
    bool takeFailure(const std::string& call, ORVEX_RESULT* result);
    std::recursive_mutex lock;

  private:
    std::map<std::string, std::deque<ORVEX_RESULT>> failures_;
};

// Counts how many recorded calls start with prefix.
int callsStartingWith(const Script& script, const std::string& prefix);

} // namespace orvex::testdouble
