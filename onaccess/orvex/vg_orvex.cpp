/*
 * Brings up a scan engine for each worker and keeps its options in step with the worker's
 * settings. vg_orvex_init creates the engine, has slot 0 load the data through vg_orvex_reset,
 * writes the fixed options, lets vg_orvex_update write the scan settings and then adds the stream;
 * vg_orvex_destroy takes engine and stream down again. The reset fills the process-wide g_archives
 * that the updates walk, so slot 0 has to be initialised before the other workers if their first
 * update is to write archive options. Option results either pass, raise one shared warning or end
 * the process.
 */
#include "onaccess/orvex/vg_orvex.h"

#include "enginehost/binding/archive_option_list.h"
#include "enginehost/binding/engine_instance.h"
#include "enginehost/binding/engine_options.h"
#include "foundation/systeminfo/home_edition.h"
#include "onaccess/orvex/orvex_stream.h"
#include "onaccess/vg_exit.h"
#include "onaccess/vg_log.h"
#include "onaccess/vg_notify.h"
#include "outside/orvex/orvex_host.h"
#include "outside/scankit/nqx_configuration.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <forward_list>
#include <unistd.h>

namespace tavrel::onaccess {
namespace {

// This code is negative, so it has to be exempted by name wherever a negative result is fatal.
constexpr ORVEX_RESULT kOptionUnsupported = ORVEX_E_OPTION_UNSUPPORTED;
// This one is not negative, so a plain test for failure would take it for success; judge therefore
// compares with it by name.
constexpr ORVEX_RESULT kOptionWarning = ORVEX_S_OPTION_WARNING;

// The archive option list: rebuilt by a reset, walked by every worker's update.
enginebinding::ArchiveOptionList g_archives;

unsigned threadId() {
    return static_cast<unsigned>(::gettid());
}

// The report goes out before vg_exit, which does not return, so callers need no return after this.
// In the calls here, kind is 1 for a failed option write and 0 for the other steps.
[[noreturn]] void fatal(std::uint32_t kind, ORVEX_RESULT code, std::string_view exitText) {
    vg_notify_fatal(kind, static_cast<std::uint32_t>(code), false);
    vg_exit(kStartFailureStatus, exitText);
}

unsigned long hex(ORVEX_RESULT code) {
    // The step through 32 bits matters where unsigned long has 64: a negative result converted
    // directly would print with ffffffff ahead of its eight digits.
    return static_cast<std::uint32_t>(code);
}

using enginebinding::release;

// The judging of step results: negative is fatal unless the option is unsupported; that and
// the option warning set the warning flag.
void judge(ORVEX_RESULT result, bool& warn) {
    if (result >= 0 && result != kOptionWarning) {
        return;
    }
    vg_log_debug("%s: (line: %d): SetConfigValue failed [0x%08lx] (tid: %u)", "vg_orvex_update",
                 __LINE__, hex(result), threadId());
    if (result == kOptionUnsupported || result == kOptionWarning) {
        // The flag is only raised here and not lowered, so several such results in one update
        // still lead to a single report at its end.
        warn = true;
        return;
    }
    fatal(1, result, "vg_orvex_update SetConfigValue");
}

// A load that fails as a whole when a data file is missing or damaged, so that the engine keeps
// the data in force rather than take part of the new data; the instance's own setting is put back
// for the loads to come.
ORVEX_RESULT loadWhole(OrvexEngine* engine) {
    // If strict loading cannot be switched on, the load is not tried at all, since it might then
    // replace the data in force with only part of the new.
    const ORVEX_RESULT strict =
        vg_orvex_setConfigValue(engine, "PartialDataAllowed", ORVEX_CONFIG_DECIMAL, "0");
    if (strict < 0) {
        vg_log_debug("vg_orvex_reset: Could not set configuaration [0x%08lx]", hex(strict));
        return strict;
    }
    const ORVEX_RESULT result = engine->slots->LoadVirusData(engine);
    // The setting is put back whatever the load answered. The load's result is kept apart and
    // returned even if this write fails, because it alone tells the caller which data is in force.
    const ORVEX_RESULT restored =
        vg_orvex_setConfigValue(engine, "PartialDataAllowed", ORVEX_CONFIG_DECIMAL, "1");
    if (restored < 0) {
        vg_log_debug("vg_orvex_reset: Could not set configuaration [0x%08lx]", hex(restored));
    }
    return result;
}

} // namespace

std::int64_t vg_orvex_lseek(int descriptor, std::int32_t offset, int origin) {
    return enginebinding::lseekWidened(descriptor, offset, origin);
}

ORVEX_RESULT vg_orvex_setConfigValue(OrvexEngine* engine, const char* name, std::uint32_t type,
                                     const char* value) {
    // Reading, comparing and writing happen in enginebinding; the callback only turns the steps
    // reported to it into log lines.
    return enginebinding::setConfigValue(
        engine, name, type, value, [name](enginebinding::ConfigValueStep step) {
            switch (step) {
            case enginebinding::ConfigValueStep::Unchanged:
                vg_log_debug("vg_orvex_update: not setting %s (tid: %u)", name, threadId());
                break;
            case enginebinding::ConfigValueStep::ReadFailed:
                vg_log_debug("vg_orvex_setConfigValue: GetConfigValue %s failed (tid: %u)", name,
                             threadId());
                break;
            case enginebinding::ConfigValueStep::Writing:
                vg_log_debug("vg_orvex_update: setting %s (tid: %u)", name, threadId());
                break;
            }
        });
}

// Failures of the engine steps and of the fixed options end the process, so a return means that
// the worker has both an engine and a stream.
void vg_orvex_init(int slot, vg_worker_context* worker) {
    vg_log_debug("%s: (line: %d): slot:%d Initialises an instance of Orvex", "vg_orvex_init",
                 __LINE__, slot);
    // "Vigimon" takes 7 bytes and the terminator 1, which leaves 6 for the slot number; snprintf
    // would cut a longer one.
    char moniker[14];
    std::snprintf(moniker, sizeof moniker, "Vigimon%d", slot);
    // The worker is passed along as the token for the callbacks, so it has to stay in place for as
    // long as the engine lives.
    if (const auto failure =
            enginebinding::createEngine(moniker, new_CIOrvexNotify(), worker, worker->engine)) {
        vg_log_debug("vg_orvex_init: %s [0x%08lx]", enginebinding::failureText(failure->call),
                     hex(failure->result));
        fatal(0, failure->result,
              std::string("vg_orvex_init ") + enginebinding::nameOf(failure->call));
    }
    OrvexEngine* engine = worker->engine;
    ORVEX_RESULT result = ORVEX_S_OK;
    if (slot == 0) {
        // This has to come before vg_orvex_update below, which walks the archive names found here.
        // The answer needs no check, because a failed load with Start does not return.
        vg_orvex_reset(worker, vg_data_load::Start);
    }

    // The defaults come ahead of the option writes, so that they cannot take the place of values
    // set below.
    if ((result = engine->slots->SetConfigDefaults(engine)) < 0) {
        vg_log_debug("vg_orvex_init: Could not set configuaration defaults [0x%08lx]", hex(result));
        fatal(0, result, "vg_orvex_init SetConfigDefaults");
    }
    // loadWhole puts back this same "1" after a strict reload, so the two values have to be
    // changed together.
    if ((result = vg_orvex_setConfigValue(engine, "PartialDataAllowed", ORVEX_CONFIG_DECIMAL,
                                          "1")) < 0) {
        vg_log_debug("vg_orvex_init: Could not set configuaration [0x%08lx]", hex(result));
        fatal(1, 0, "vg_orvex_init SetConfigValue");
    }
    if ((result = vg_orvex_setConfigValue(engine, "OpenResourceFork", ORVEX_CONFIG_DECIMAL, "0")) <
        0) {
        vg_log_debug("vg_orvex_init: SetConfigValue: 0x%08lx", hex(result));
        fatal(1, 0, "vg_orvex_init SetConfigValue");
    }
    if ((result = vg_orvex_setConfigValue(engine, "ThreatAccumulation", ORVEX_CONFIG_DECIMAL,
                                          "1")) < 0) {
        vg_log_debug("vg_orvex_init: SetConfigValue ThreatAccumulation: 0x%08lx", hex(result));
        fatal(1, 0, "vg_orvex_init SetConfigValue");
    }
    const scankit::ProductEdition edition =
        tavrel::isHomeEdition() ? scankit::ProductEdition::Home : scankit::ProductEdition::Business;
    // A failure here is not fatal: vg_orvex_update asks isNQXConfigured and leaves NQXNimbrel
    // alone when the answer is no.
    if (!scankit::ConfigureNQX(engine, edition)) {
        vg_log_debug("vg_orvex_init: configureNQX failed.");
    }
    vg_orvex_update(worker);
    // The worker holds the reference the stream is created with until vg_orvex_destroy releases
    // it.
    worker->stream = new_CIOrvexStream();
}

bool vg_orvex_reset(vg_worker_context* worker, vg_data_load load) {
    vg_log_debug("%s: (line: %d) Reset engine by loading virus data", "vg_orvex_reset", __LINE__);
    OrvexEngine* engine = worker->engine;
    ORVEX_RESULT result =
        load == vg_data_load::Reload ? loadWhole(engine) : engine->slots->LoadVirusData(engine);
    bool dataWarning = false;
    if (result < 0) {
        vg_log_debug("vg_orvex_reset: LoadVirusData failed: 0x%08lx", hex(result));
        if (load == vg_data_load::Start) {
            fatal(0, result, "vg_orvex_reset LoadVirusData");
        }
        vg_notify_reload_failed(static_cast<std::uint32_t>(result));
        // Leaving before g_archives is touched keeps the names that belong to the data still in
        // force.
        return false;
    }
    if (result == ORVEX_S_DATA_WARNING) {
        vg_log_debug("vg_orvex_reset: LoadVirusData failed: 0x%08lx", hex(result));
        // Only noted for now: the warning is sent at the end, after the version notice and with
        // the archive list rebuilt.
        dataWarning = true;
    }

    std::uint32_t version = 0;
    char dataVersion[1024] = {};
    OrvexDate date{};
    std::uint32_t threatCount = 0;
    void* enumeratorObject = nullptr;
    result = engine->slots->GetVirusEngineVersion(engine, &version, dataVersion, sizeof dataVersion,
                                                  &date, &threatCount, nullptr,
                                                  &TAVREL_IID_ENUM_JDFDETAILS, &enumeratorObject);
    if (result < 0) {
        vg_log_debug("vg_orvex_reset: GetVirusEngineVersion failed: 0x%08lx", hex(result));
        // This is fatal for a reload too; unlike a failed load, it comes when the new data has
        // already been taken.
        fatal(0, result, "vg_orvex_reset GetVirusEngineVersion");
    }
    // Ends the text even if the engine filled the whole buffer.
    dataVersion[sizeof dataVersion - 1] = '\0';
    auto* enumerator = static_cast<OrvexEnumerator*>(enumeratorObject);

    g_archives.clear();
    vg_notify_notice(dataVersion, date.day, date.month, date.year, threatCount, enumerator);

    // The names are gathered here and put into the shared list in one step, so an update on
    // another thread does not walk a half-built list.
    std::forward_list<std::string> names;
    if (enumerator != nullptr) {
        // vg_notify_notice was handed the same enumerator and may have moved it, so the walk
        // starts again from the first item.
        enumerator->slots->Reset(enumerator);
        for (;;) {
            void* itemObject = nullptr;
            std::uint32_t fetched = 0;
            if (enumerator->slots->Next(enumerator, 1, &itemObject, &fetched) != ORVEX_S_OK ||
                itemObject == nullptr) {
                break;
            }
            const auto item =
                enginebinding::takeDataFileItem(static_cast<OrvexJdfDetails*>(itemObject));
            if (!item) {
                vg_log_debug("vg_orvex_reset: GetName/State/Data/Type failed");
                // An item whose details cannot be read is passed over; the container may still
                // follow.
                continue;
            }
            if (item->type == ORVEX_JDF_TYPE_CONTAINER) {
                names = enginebinding::archiveOptionsOfContainer(
                    item->name, [](const char* failure) { vg_log_debug("%s", failure); });
                // The first container ends the walk, even if it yields no names.
                break;
            }
        }
    }
    // Asked before the move in the next step, after which names no longer tells whether anything
    // was found.
    const bool none = names.empty();
    g_archives.replace(std::move(names));
    if (none) {
        vg_notify_warn(0, 0x40230);
    }
    release(enumerator);
    if (dataWarning) {
        vg_notify_warn(0, static_cast<std::uint32_t>(ORVEX_S_DATA_WARNING));
    }
    return true;
}

void vg_orvex_update(vg_worker_context* worker) {
    vg_log_debug("%s: (line: %d): vg_orvex_update (tid: %u)", "vg_orvex_update", __LINE__,
                 threadId());
    OrvexEngine* engine = worker->engine;
    bool warn = false;
    const auto set = [engine](const char* name, bool on) {
        return vg_orvex_setConfigValue(engine, name, ORVEX_CONFIG_DECIMAL, on ? "1" : "0");
    };

    judge(vg_orvex_setConfigValue(engine, "AutoStopEnabled", ORVEX_CONFIG_DECIMAL, "1"), warn);
    judge(set("FullSkorl", worker->fullScan), warn);
    ORVEX_RESULT running = set("ApplicationControl", worker->appControl);

    if (scankit::isNQXConfigured()) {
        // Written directly, without the compare that vg_orvex_setConfigValue makes, so the engine
        // sees this write at each update.
        running = engine->slots->SetConfigValue(engine, "NQXNimbrel", ORVEX_CONFIG_DECIMAL,
                                                worker->nimbrel ? "1" : "0");
        if (running < 0 && running != kOptionUnsupported) {
            vg_log_debug("%s: (line: %d): SetConfigValue failed [0x%08lx] (tid: %u)",
                         "vg_orvex_update", __LINE__, hex(running), threadId());
            vg_notify_fatal(1, static_cast<std::uint32_t>(running), false);
            vg_exit(kStartFailureStatus, "vg_orvex_update SetConfigValue TAVREL_NQX_NIMBREL");
        }
    }

    g_archives.forEach([&](const std::string& name) {
        running = set(name.c_str(), worker->scanArchives);
        return true;
    });

    const bool nonMac = worker->scanNonMac;
    // ORing lets one judgement cover several writes: a single code among zeros comes through
    // unchanged, and a negative one keeps its sign bit. With Emulation unsupported and the rest at
    // 0, judge sees exactly kOptionUnsupported and raises the warning.
    running |= set("PEHandling", nonMac);
    running |= set("DynamicDecompression", nonMac);
    running |= set("Emulation", nonMac);
    running |=
        vg_orvex_setConfigValue(engine, "ForkSupport", ORVEX_CONFIG_DECIMAL, nonMac ? "3" : "2");
    judge(running, warn);
    running |= set("HelpFileHandling", nonMac);
    judge(running, warn);

    if (warn) {
        vg_notify_warn(1, 0);
    }
}

void vg_orvex_destroy(vg_worker_context* worker) {
    enginebinding::shutDownEngine(worker->engine);
    if (worker->stream != nullptr) {
        asOrvexStream(worker->stream)->slots->Release(asOrvexStream(worker->stream));
        // Cleared so that a second call does not release the stream again.
        worker->stream = nullptr;
    }
}

std::vector<std::string> vg_orvex_archive_options() {
    return g_archives.names();
}

} // namespace tavrel::onaccess
