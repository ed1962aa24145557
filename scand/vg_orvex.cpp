/*
 * Prepares a scan engine for one worker, runs scans on it and turns the result items into a
 * report. vg_orvex_init creates the engine, writes the first options, loads the virus data if
 * asked, and only then applies the remaining options, because the archive options among them come
 * from the list that a data load builds. That list, g_archives, is the state shared between
 * contexts; the rest lives in the EngineContext. Both scan functions hand out a result enumerator
 * that vg_orvex_report reads and releases, and vg_orvex_destroy shuts down the engine before it
 * lets go of the stream.
 */
#include "scand/vg_orvex.h"

#include "enginehost/binding/archive_option_list.h"
#include "enginehost/binding/engine_instance.h"
#include "enginehost/binding/engine_options.h"
#include "outside/orvex/data_paths.h"
#include "platform/paths/paths.h"
#include "scand/jdf_lister.h"
#include "scand/orvex_config_nqx.h"
#include "scand/scand_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <forward_list>

namespace tavrel::scand {
namespace {

using log::Level;

// The one negative answer to an option that judged and vg_orvex_setArchiveScanning let pass.
constexpr ORVEX_RESULT kOptionUnsupported = ORVEX_E_OPTION_UNSUPPORTED;
// walkDataFiles compares this with the reported failure text, so it must match that text character
// for character, or the walk would not stop at such a failure.
constexpr const char* kCreateQuorbelerFailed = "vg_orvex_reset: CreateQuorbeler failed";

// The archive option list, shared by every worker of the process.
enginebinding::ArchiveOptionList g_archives;

// Results are signed. Going through 32 unsigned bits first keeps the logged code at eight digits;
// widened directly to a 64-bit long, 0x80040210 would print as ffffffff80040210.
unsigned long hex(ORVEX_RESULT code) {
    return static_cast<std::uint32_t>(code);
}

using enginebinding::release;

ORVEX_RESULT setDecimal(OrvexEngine* engine, const char* name, const char* value) {
    return vg_orvex_setConfigValue(engine, name, ORVEX_CONFIG_DECIMAL, value);
}

const char* flag(std::int32_t value) {
    return value != 0 ? "1" : "0";
}

// A negative answer fails the step unless the engine does not know the option.
bool judged(ORVEX_RESULT result, const char* message) {
    if (result >= 0) {
        return true;
    }
    // The message serves as the format string, so it must hold exactly one conversion for an
    // unsigned long. An unsupported option is logged too, although the step then counts as passed.
    scand_log(Level::Error, message, hex(result));
    return result == kOptionUnsupported;
}

// Walks the data files: lists each and gathers the archive options of every container.
void walkDataFiles(OrvexEnumerator* enumerator, ZTKJDFLister& lister,
                   std::forward_list<std::string>& archives) {
    enumerator->slots->Reset(enumerator);
    for (;;) {
        void* itemObject = nullptr;
        // Items are fetched one at a time. The end of the list and an error both end the walk, and
        // what was gathered until then is kept.
        if (enumerator->slots->Next(enumerator, 1, &itemObject, nullptr) != ORVEX_S_OK ||
            itemObject == nullptr) {
            return;
        }
        const std::optional<enginebinding::DataFileItem> details =
            enginebinding::takeDataFileItem(static_cast<OrvexJdfDetails*>(itemObject));
        // A file whose details cannot be read is left out of the listing, and the walk goes on
        // with the next one.
        if (!details) {
            scand_log(Level::Error, "vg_orvex_reset: GetName/State/Data/Type failed");
            continue;
        }
        // Added before the type is looked at, so that files other than containers reach the
        // listing and the checksum as well.
        lister.addJDF(details->name, details->state, details->type);
        if (details->type != ORVEX_JDF_TYPE_CONTAINER) {
            continue;
        }
        bool containerMissing = false;
        std::forward_list<std::string> names = enginebinding::archiveOptionsOfContainer(
            details->name, [&containerMissing](const char* failure) {
                // Once set, the flag stays set: a later, different failure for the same container
                // must not clear it.
                containerMissing =
                    containerMissing || std::strcmp(failure, kCreateQuorbelerFailed) == 0;
                scand_log(Level::Error, "%s", failure);
            });
        // This ends the whole walk and not just this container: its names are dropped and later
        // files are not listed, while names from earlier containers stay.
        if (containerMissing) {
            return;
        }
        // Reversing first makes the pushes to the front restore the container's own order. With
        // [c] already gathered and names [a, b], the loop pushes b and then a, giving [a, b, c]:
        // the latest container stands first.
        names.reverse();
        for (std::string& name : names) {
            archives.push_front(std::move(name));
        }
    }
}

std::string releaseDateText(const OrvexDate& date) {
    // Month and day are padded with zeros, so year 2009, month 3, day 7 gives "2009-03-07".
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", unsigned{date.year}, unsigned{date.month},
                  unsigned{date.day});
    return text;
}

} // namespace

std::string engineVersionText(std::uint32_t version, std::uint32_t extendedVersion) {
    // Each 32-bit value packs two numbers of 16 bits: 0x000A0001 splits into 10 and 1.
    const unsigned high = version >> 16, low = version & 0xFFFFu;
    const unsigned extendedHigh = extendedVersion >> 16, extendedLow = extendedVersion & 0xFFFFu;
    // Four numbers of at most 65535 and three dots need 23 characters, so nothing is cut.
    char text[50];
    // Zero and all ones both stand for having no extended version; only the first two numbers are
    // printed.
    if (extendedVersion == 0 || extendedVersion == 0xFFFFFFFFu) {
        std::snprintf(text, sizeof text, "%d.%d", high, low);
    } else if (extendedLow < 65535) {
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", high, low, extendedHigh, extendedLow);
    } else {
        // The low half is 0xFFFF here, which means there is no fourth number: 0x0003FFFF adds only
        // ".3".
        std::snprintf(text, sizeof text, "%d.%d.%d", high, low, extendedHigh);
    }
    return text;
}

std::int64_t vg_orvex_lseek(int descriptor, std::int32_t offset, int origin) {
    return enginebinding::lseekWidened(descriptor, offset, origin);
}

ORVEX_RESULT vg_orvex_setConfigValue(OrvexEngine* engine, const char* name, std::uint32_t type,
                                     const char* value) {
    return enginebinding::setConfigValue(
        engine, name, type, value, [name](enginebinding::ConfigValueStep step) {
            // Only the failed read is logged at this point. The result goes back to the caller,
            // and the callers in this file log a negative one with a message of their own.
            if (step == enginebinding::ConfigValueStep::ReadFailed) {
                scand_log(Level::Error, "GetConfigValue %s failed", name);
            }
        });
}

// Returns false at the first step that fails and tears nothing down itself; vg_orvex_destroy is
// the counterpart that shuts down the engine and releases the stream. The version dictionary is
// filled only when loadData is true.
bool vg_orvex_init(EngineContext& context, bool loadData, pl::Dictionary* versionDictionary) {
    CIOrvexNotify* notify = new_CIOrvexNotify();
    if (notify == nullptr) {
        return false;
    }
    // Workers set up at the same time need monikers of their own: the context's address.
    char moniker[16];
    // Four letters, eight hex digits from the low 32 bits of the address and the terminator take
    // 13 of the 16 bytes.
    std::snprintf(moniker, sizeof moniker, "Scan%08x",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&context)));
    if (const auto failure =
            enginebinding::createEngine(moniker, notify, &context, context.engine)) {
        scand_log(Level::Error, "%s [0x%08lx]", enginebinding::failureText(failure->call),
                  hex(failure->result));
        return false;
    }
    OrvexEngine* engine = context.engine;
    ORVEX_RESULT result = ORVEX_S_OK;
    // The defaults come first, because setting them later would overwrite the options written
    // below.
    if ((result = engine->slots->SetConfigDefaults(engine)) < 0) {
        scand_log(Level::Error, "Could not set configuaration defaults [0x%08lx]", hex(result));
        return false;
    }
    struct InitialOption {
        const char* name;
        const char* value;
        const char* message;
    };
    // Here an option the engine does not know is not excused as it is in judged: any negative
    // result fails the set-up. Each message is a format string with one place for the result.
    static constexpr InitialOption kInitialOptions[] = {
        {"PartialDataAllowed", "0", "Could not set configuaration [0x%08lx]"},
        {"OpenResourceFork", "0", "SetConfigValue: OpenResourceFork 0x%08lx"},
        {"ThreatAccumulation", "0", "SetConfigValue ThreatAccumulation: 0x%08lx"},
        {"ReportAllStorage", "1", "SetConfigValue ReportAllStorage: 0x%08lx"},
    };
    for (const InitialOption& option : kInitialOptions) {
        if ((result = setDecimal(engine, option.name, option.value)) < 0) {
            scand_log(Level::Error, option.message, hex(result));
            return false;
        }
    }
    // The data has to be loaded before vg_orvex_setoptions runs, since that call writes the
    // archive options found during the load. A worker that does not load data works from the list
    // as the last load left it.
    if (loadData && vg_orvex_reset(context, versionDictionary) != 0) {
        scand_log(Level::Error, "no virus data could be loaded from %s",
                  paths::resolve(orvex::kContainerFolder).c_str());
        return false;
    }
    ZTKOrvexConfigNQX::configureNQX(engine);
    if (!vg_orvex_setoptions(context)) {
        return false;
    }
    context.stream = new_CIOrvexStream();
    return context.stream != nullptr;
}

ORVEX_RESULT vg_orvex_reset(EngineContext& context, pl::Dictionary* versionDictionary) {
    OrvexEngine* engine = context.engine;
    ORVEX_RESULT result = engine->slots->LoadVirusData(engine);
    if (result < 0) {
        scand_log(Level::Error, "vg_orvex_reset: LoadVirusData failed: 0x%08x",
                  static_cast<unsigned>(result));
        return result;
    }
    std::uint32_t version = 0, extendedVersion = 0, threatCount = 0;
    char dataVersion[1024] = {};
    OrvexDate date{};
    void* enumeratorObject = nullptr;
    // A single call yields the versions, the release date, the threat count and an enumerator over
    // the data files.
    result = engine->slots->GetVirusEngineVersion(engine, &version, dataVersion, sizeof dataVersion,
                                                  &date, &threatCount, &extendedVersion,
                                                  &TAVREL_IID_ENUM_JDFDETAILS, &enumeratorObject);
    if (result < 0) {
        scand_log(Level::Error, "vg_orvex_reset: GetVirusEngineVersion failed: 0x%08lx",
                  hex(result));
        // The engine may have handed out the enumerator even though the call failed, so it is
        // given back on this path too.
        release(static_cast<OrvexEnumerator*>(enumeratorObject));
        return result;
    }
    // Should the engine fill all 1024 bytes, this still ends the text, and the std::string built
    // from it below cannot read past the array.
    dataVersion[sizeof dataVersion - 1] = '\0';
    auto* enumerator = static_cast<OrvexEnumerator*>(enumeratorObject);

    ZTKJDFLister lister;
    std::forward_list<std::string> archives;
    if (enumerator != nullptr) {
        walkDataFiles(enumerator, lister, archives);
    }
    // The names are gathered locally and handed over as a whole. This happens even when the walk
    // found none, so that options of containers from earlier data do not linger.
    g_archives.replace(std::move(archives));
    scand_log(Level::Notice, "JDFs: %s", lister.getSortedJDFListing().c_str());

    // A null pointer means that no dictionary is wanted. Otherwise the old content is replaced
    // completely, and only here, so the failing returns above leave the caller's dictionary as it
    // was.
    if (versionDictionary != nullptr) {
        pl::Array names;
        for (std::string& name : lister.getSortedJDFArray()) {
            names.emplace_back(std::move(name));
        }
        *versionDictionary = pl::Dictionary{
            {kJDFListKey, pl::Value(std::move(names))},
            {kEngineVersionKey, pl::Value(engineVersionText(version, extendedVersion))},
            {kDataVersionKey, pl::Value(std::string(dataVersion))},
            {kDataReleaseDateKey, pl::Value(releaseDateText(date))},
            {kThreatCountKey, pl::Value(threatCount)},
            {kJDFChecksumKey, pl::Value(lister.getChecksum())},
        };
    }
    release(enumerator);
    return result;
}

// Follows the rule of judged, written out because the message also carries the option's name: an
// unsupported option passes, any other failure makes the callback return false.
bool vg_orvex_setArchiveScanning(EngineContext& context) {
    return g_archives.forEach([&context](const std::string& name) {
        // The value is written when archive scanning is off as well, so that an option switched on
        // earlier is set back to "0".
        const ORVEX_RESULT result = setDecimal(context.engine, name.c_str(), flag(context.archive));
        if (result < 0) {
            scand_log(Level::Error, "SetConfigValue '%s' failed [0x%08lx]", name.c_str(),
                      hex(result));
            return result == kOptionUnsupported;
        }
        return true;
    });
}

// Returns false for an unsupported option too. vg_orvex_setoptions does not look at the answer, so
// an engine without live lookup can still be set up.
bool vg_orvex_setNimbrel(EngineContext& context) {
    const ORVEX_RESULT result = setDecimal(context.engine, "NQXNimbrel", flag(context.nimbrel));
    if (result < 0) {
        scand_log(Level::Error, "SetConfigValue 'Nimbrel' failed [0x%08lx]", hex(result));
        return false;
    }
    return true;
}

bool vg_orvex_setoptions(EngineContext& context) {
    OrvexEngine* engine = context.engine;
    if (!judged(setDecimal(engine, "AutoStopEnabled", "1"),
                "SetConfigValue 'AutoStopEnabled' failed [0x%08lx]") ||
        !judged(setDecimal(engine, "FullSkorl", "0"),
                "SetConfigValue 'FullSkorl' failed [0x%08lx]")) {
        return false;
    }
    // A failure here is logged and nothing more; the set-up goes on.
    if (const ORVEX_RESULT result =
            setDecimal(engine, "ApplicationControl", flag(context.appControl));
        result < 0) {
        scand_log(Level::Error, "SetConfigValue 'AppControl' failed [0x%08lx]", hex(result));
    }
    vg_orvex_setNimbrel(context);
    if (!judged(setDecimal(engine, "ForkSupport", "3"),
                "SetConfigValue 'ForkSupport' failed [0x%08lx]")) {
        return false;
    }
    if (!vg_orvex_setArchiveScanning(context)) {
        return false;
    }
    const auto setAnalysis = [engine](const char* value) {
        // The four results are joined bit by bit. A negative result has its top bit set, so the
        // joined value is negative as soon as one of them is. judged excuses it only if the joined
        // bits are exactly the unsupported code, as when one option is unknown and the others
        // return 0.
        ORVEX_RESULT combined = setDecimal(engine, "PEHandling", value);
        combined |= setDecimal(engine, "DynamicDecompression", value);
        combined |= setDecimal(engine, "Emulation", value);
        combined |= setDecimal(engine, "HelpFileHandling", value);
        return judged(combined,
                      "SetConfigValue 'PEHandling,DynamicDecompression,DoEmulation' failed "
                      "[0x%08lx]");
    };
    // Switched on for each pool type first; type 2 takes it back below.
    if (!setAnalysis("1")) {
        return false;
    }
    switch (context.poolType) {
    case 0:
        return judged(setDecimal(engine, "FullSkorl", "0"),
                      "SetConfigValue 'FullSkorl' failed [0x%08lx]");
    case 1:
        // These extra options are optional: a failure is logged and the pool type is still set up.
        for (const char* name : {"ArchiveSetUnpack", "ArchiveSetWeb", "EncodingSetWeb"}) {
            if (const ORVEX_RESULT result = setDecimal(engine, name, "1"); result < 0) {
                scand_log(Level::Error, "SetConfigValue '%s' failed [0x%08lx]", name, hex(result));
            }
        }
        return true;
    case 2:
        // Writes "0" over the four analysis options that were set to "1" above.
        return setAnalysis("0");
    default:
        // The pool type is looked at last, so the common options have already been written to the
        // engine when an invalid type is refused.
        scand_log(Level::Error, "SetOptions invalid pool type %d", context.poolType);
        return false;
    }
}

// The engine is shut down while the stream still exists, so that it cannot reach for a stream that
// is gone.
void vg_orvex_destroy(EngineContext& context) {
    enginebinding::shutDownEngine(context.engine);
    if (context.stream != nullptr) {
        // The requester is dropped before Release, because the stream object may no longer exist
        // after that call. Clearing the pointer then lets a second call skip this part.
        context.stream->requester.reset();
        asOrvexStream(context.stream)->slots->Release(asOrvexStream(context.stream));
        context.stream = nullptr;
    }
}

// Asks for the same kind of result enumerator as vg_orvex_skorlbuffer, so vg_orvex_report can read
// either one.
ORVEX_RESULT vg_orvex_skorlstream(EngineContext& context, void** results) {
    return context.engine->slots->ScanStream(context.engine, "", &TAVREL_IID_ORVEXSTREAM2,
                                             context.stream, &TAVREL_IID_ENUM_SKORLRESULTS2,
                                             results);
}

ORVEX_RESULT vg_orvex_skorlbuffer(EngineContext& context, const char* url, const void* bytes,
                                  std::uint32_t length, void** results) {
    OrvexEngine* engine = context.engine;
    void* scanContextObject = nullptr;
    // A successful answer with a null object counts as a failure. Either way the trouble is logged
    // and the buffer is scanned all the same, just without the properties.
    if (engine->slots->QueryInterface(engine, &TAVREL_IID_SCAN_CONTEXT, &scanContextObject) < 0 ||
        scanContextObject == nullptr) {
        scand_log(Level::Error, "web scan: could not get scan context");
    } else {
        auto* scanContext = static_cast<OrvexScanContext*>(scanContextObject);
        if (scanContext->slots->PrepareProperties(scanContext, &TAVREL_IID_ORVEXPROPERTIES,
                                                  nullptr) < 0) {
            scand_log(Level::Error, "web scan: could not get property interface");
        }
        if (scanContext->slots->SetTextProperty(scanContext, "Scan/Extn/Url", url) < 0) {
            scand_log(Level::Error, "web scan: could not set 'URL' property");
        }
        if (scanContext->slots->SetNumberProperty(scanContext, "Disinfect", 0) < 0) {
            scand_log(Level::Error, "web scan: could not set 'Disinfect' property");
        }
        if (scanContext->slots->SetNumberProperty(scanContext, "ReadOnly", 1) < 0) {
            scand_log(Level::Error, "web scan: could not set 'ReadOnly' property");
        }
        // The properties stay with the instance; the context itself is given back at once.
        release(scanContext);
    }
    // The engine's function takes a writable pointer, hence the cast; the properties above ask for
    // a scan that does not disinfect and only reads.
    return engine->slots->ScanBuffer(engine, "", length, const_cast<void*>(bytes),
                                     &TAVREL_IID_ENUM_SKORLRESULTS2, results);
}

// Takes over the enumerator and releases it on each path, so the caller must not use it
// afterwards. It must not be null, as it is used at once. Without any items the report keeps the
// values it came with.
void vg_orvex_report(void* results, ScanReport& report) {
    auto* enumerator = static_cast<OrvexEnumerator*>(results);
    if (enumerator->slots->Reset(enumerator) < 0) {
        release(enumerator);
        return;
    }
    for (;;) {
        void* itemObject = nullptr;
        if (enumerator->slots->Next(enumerator, 1, &itemObject, nullptr) != ORVEX_S_OK ||
            itemObject == nullptr) {
            break;
        }
        auto* item = static_cast<OrvexResult*>(itemObject);
        // Both answers start at the cautious value: if the engine does not fill them in, the item
        // counts as having several components and as needing a full scan.
        std::int32_t single = 0;
        item->slots->IsSingleComponent(item, &single);
        if (single == 0) {
            report.multi = true;
        }
        std::int32_t fullScan = 1;
        item->slots->IsFullScanRequired(item, &fullScan);
        if (fullScan != 0) {
            report.fullScan = true;
        }
        // The two flags add up over the items, but the class and the name are overwritten each
        // time, so with several items the last one's name stands.
        item->slots->GetVirusType(item, &report.threatClass);
        char location[1024] = {};
        item->slots->GetLocationInformation(item, sizeof location, location, nullptr);
        char name[512] = {};
        // A failed call may have left part of a name behind, so the text is emptied.
        if (item->slots->GetVirusName(item, sizeof name, name, nullptr) < 0) {
            name[0] = '\0';
        }
        name[sizeof name - 1] = '\0';
        // The length is limited in bytes: a name of 200 bytes keeps its first 127.
        report.threatName.assign(name, strnlen(name, 127));
        release(item);
    }
    release(enumerator);
}

void DescribeConfig(OrvexEngine* engine, const char* name, std::uint32_t type) {
    // The buffer starts zeroed, so an option for which the engine writes nothing is logged with an
    // empty value.
    char value[256] = {};
    engine->slots->GetConfigValue(engine, name, type, sizeof value, value, nullptr);
    value[sizeof value - 1] = '\0';
    scand_log(Level::Debug, "%-28s [%ld] : %s\n", name, static_cast<long>(type), value);
}

std::vector<std::string> vg_orvex_archive_options() {
    return g_archives.names();
}

} // namespace tavrel::scand
