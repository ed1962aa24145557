/*
 * Plays the scanning engine for tests, with its answers taken from one process-wide Script. A test
 * fills the Script, gets a factory from DllGetClassObject, creates an engine through it and calls
 * the engine's slots; afterwards it reads back the recorded calls, the bytes taken in and the
 * host's answers. Scans use up the queued ScriptedScan entries in order, and findings, threats and
 * data-file details are wrapped as counted objects handed out through one shared enumerator type.
 * The Script's lock is recursive, because hooks and host callbacks that run inside a scan may call
 * the double again on the same thread.
 */
#include "outside/orvex/double/orvex_double.h"

#include "outside/orvex/engine/object.h"

#include <algorithm>
#include <cstring>

namespace orvex::testdouble {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

Script& script() {
    return Script::current();
}

bool is(const OrvexGuid* a, const OrvexGuid& b) {
    return orvex_guid_equal(a, &b) != 0;
}

// Records a call; answers true with *result set when a failure is scripted for name.
bool failing(const std::string& name, const std::string& record, ORVEX_RESULT* result) {
    // The call is recorded before the failure is looked up, so a call that is made to fail appears
    // in the record too. The name is the key for failures, while the record may also carry
    // arguments: "ScanBuffer" can be made to fail whatever size stands in "ScanBuffer 10".
    script().calls.push_back(record);
    return script().takeFailure(name, result);
}

// Failures of a single item, looked up by slot name in the item's own map. Unlike those of
// Script::takeFailure they are not used up: the slot fails at each call for as long as the entry
// is there.
bool itemFails(const std::map<std::string, ORVEX_RESULT>& failures, const char* slot,
               ORVEX_RESULT* result) {
    const auto found = failures.find(slot);
    if (found == failures.end()) {
        return false;
    }
    *result = found->second;
    return true;
}

// Objects of the double count themselves so that tests can check every reference came back.
class Counted : public Object {
  public:
    // The base class does the counting, so an object type only has to derive from it. liveObjects
    // is back at its earlier value once the objects made since then are destroyed; a difference
    // means that a reference was kept.
    Counted() { ++script().liveObjects; }
    ~Counted() override { --script().liveObjects; }
};

// Leads from the interface pointer a caller holds to the object behind it. Callers check the
// result for null before they use it.
template <class Impl, class Abi> Impl* of(Abi* abi) {
    return implementationOf<Impl>(abi);
}

// A slot of a scripted object: its scripted failure, or what getter answers from its script.
template <class Impl, class Abi, class Getter>
ORVEX_RESULT scriptedSlot(Abi* abi, const char* slot, Getter&& getter) {
    // Held while the getter runs as well, so the answer is read under the same lock as the failure
    // lookup. These calls are not added to the Script's record; tests see them only through the
    // answers.
    Guard guard(script().lock);
    Impl* object = of<Impl>(abi);
    ORVEX_RESULT result;
    if (object == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    // A scripted failure wins over the getter, so the caller's output arguments are left untouched
    // in that case.
    if (itemFails(object->data_.failures, slot, &result)) {
        return result;
    }
    return getter(object->data_);
}

// ---- enumerator ----

struct ListData {
    std::string kind; // names its scripted failures: "<kind> Next", "<kind> Reset"
    // The interface under which items are handed out, as opposed to the one the list itself
    // answers to.
    OrvexGuid itemIid;
    std::vector<Ref<Object>> items;
    // Index of the first item not yet handed out; equal to items.size() at the end.
    std::size_t next = 0;
};
// Declared ahead of its definition because the two need each other: the object type takes the
// table's address as a template argument, and the table's functions need the object type. The
// other slot tables declared extern below follow the same pattern.
extern const OrvexEnumeratorSlots kListSlots;
using ListObject = ValueObject<Counted, OrvexEnumerator, ListData, &kListSlots>;

// The first id is that of the list, the second that of its items. A new list starts at its first
// item.
Ref<ListObject> makeList(std::string kind, const OrvexGuid& iid, const OrvexGuid& itemIid,
                         std::vector<Ref<Object>> items) {
    return makeObject<ListObject>(iid, ListData{std::move(kind), itemIid, std::move(items), 0});
}

// Hands out up to count items and moves the position on by as many. With three items and count 2,
// the first call gives two and S_OK, the second gives one, sets items[1] to null and answers
// S_FALSE, and the third gives none, sets items[0] to null and answers S_FALSE again.
ORVEX_RESULT listNext(OrvexEnumerator* abi, uint32_t count, void** items, uint32_t* fetched) {
    Guard guard(script().lock);
    ListObject* list = of<ListObject>(abi);
    if (list == nullptr || items == nullptr || count == 0) {
        return ORVEX_E_INVALIDARG;
    }
    ORVEX_RESULT result;
    // Taken before an item is handed out, so a failed call leaves the position alone and a
    // repeated call continues with the same item.
    if (script().takeFailure(list->data_.kind + " Next", &result)) {
        return result;
    }
    uint32_t given = 0;
    while (given < count && list->data_.next < list->data_.items.size()) {
        handOut(*list->data_.items[list->data_.next++], &list->data_.itemIid, &items[given++]);
    }
    if (fetched != nullptr) {
        *fetched = given;
    }
    // Ends a short answer with a null entry. The index is in range because given is below count
    // here; a full answer has no room for such an entry and gets none.
    if (given < count) {
        items[given] = nullptr;
    }
    return given == count ? ORVEX_S_OK : ORVEX_S_FALSE;
}

ORVEX_RESULT listReset(OrvexEnumerator* abi) {
    Guard guard(script().lock);
    ListObject* list = of<ListObject>(abi);
    if (list == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    ORVEX_RESULT result;
    // A scripted failure leaves the position where it was, so the caller goes on with the
    // remaining items instead of starting again.
    if (script().takeFailure(list->data_.kind + " Reset", &result)) {
        return result;
    }
    list->data_.next = 0;
    return ORVEX_S_OK;
}

// The reserved entries keep the later slots at their place in the function table. They hold a
// function, not null, so that calling one gives an error result instead of a crash.
const OrvexEnumeratorSlots kListSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ListObject, OrvexEnumerator),
    .Next = listNext,
    .reserved4 = notImplemented,
    .Reset = listReset,
};

// ---- result item and identity ----

extern const OrvexIdentitySlots kIdentitySlots;
using IdentityObject = ValueObject<Counted, OrvexIdentity, ScriptedItem, &kIdentitySlots>;

ORVEX_RESULT identityName(OrvexIdentity* abi, uint32_t size, char* buffer, uint32_t* length) {
    // The key has the prefix "Identity " because the identity shares the failures map of the item
    // it was made from; the prefix keeps its slots apart from those of the item.
    return scriptedSlot<IdentityObject>(abi, "Identity GetName", [&](const ScriptedItem& item) {
        return copyText(item.longName, size, buffer, length);
    });
}

ORVEX_RESULT identitySubtype(OrvexIdentity* abi, uint32_t* subtype) {
    return scriptedSlot<IdentityObject>(abi, "Identity GetSubtype", [&](const ScriptedItem& item) {
        return answerNumber(item.subtype, subtype);
    });
}

const OrvexIdentitySlots kIdentitySlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(IdentityObject, OrvexIdentity),
    .reserved3 = notImplemented,
    .reserved4 = notImplemented,
    .reserved5 = notImplemented,
    .reserved6 = notImplemented,
    .GetName = identityName,
    .reserved8 = notImplemented,
    .GetSubtype = identitySubtype,
};

// A finding of a scan. It is written out as a class of its own, unlike the value objects around
// it, because it answers to two result interfaces, and the scan needs a typed pointer to it for
// the host's callback.
class ItemObject final : public Counted {
  public:
    static const OrvexResultSlots kSlots;
    explicit ItemObject(ScriptedItem item) : data_(std::move(item)) {}
    // The same handle serves the base interface and both result interfaces, so a caller gets the
    // same pointer whichever of the three it asks for. Other ids give null.
    void* interfaceFor(const OrvexGuid& iid) override {
        return is(&iid, IID_IUnknown) || is(&iid, TAVREL_IID_SKORLRESULTS) ||
                       is(&iid, TAVREL_IID_SKORLRESULTS2)
                   ? &handle_.abi
                   : nullptr;
    }
    // A plain pointer without a new reference: it is valid only while someone else holds the
    // object.
    OrvexResult* abi() { return &handle_.abi; }
    // Public because scriptedSlot and the engine's Disinfect read it directly.
    ScriptedItem data_;

  private:
    // Pairs the function table with a pointer back to this object, so the object has to stay at
    // its address as long as callers hold the handle.
    AbiHandle<OrvexResult> handle_{{&kSlots}, this};
};

// The lambdas capture nothing and so convert to the plain function pointers the table needs. The
// inner lambdas do capture the output arguments, but they run before the slot returns.
const OrvexResultSlots ItemObject::kSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ItemObject, OrvexResult),
    .IsDisinfectable =
        [](OrvexResult* abi, int32_t* yes) {
            return scriptedSlot<ItemObject>(abi, "IsDisinfectable", [&](const ScriptedItem& item) {
                return answerFlag(item.disinfectable, yes);
            });
        },
    .GetVirusType =
        [](OrvexResult* abi, uint32_t* type) {
            return scriptedSlot<ItemObject>(abi, "GetVirusType", [&](const ScriptedItem& item) {
                return answerNumber(item.virusType, type);
            });
        },
    .GetVirusName =
        [](OrvexResult* abi, uint32_t size, char* buffer, uint32_t* length) {
            return scriptedSlot<ItemObject>(abi, "GetVirusName", [&](const ScriptedItem& item) {
                return copyText(item.name, size, buffer, length);
            });
        },
    .GetLocationInformation =
        [](OrvexResult* abi, uint32_t size, char* buffer, uint32_t* length) {
            return scriptedSlot<ItemObject>(
                abi, "GetLocationInformation", [&](const ScriptedItem& item) {
                    return copyText(item.location, size, buffer, length);
                });
        },
    .reserved7 = notImplemented,
    .reserved8 = notImplemented,
    .reserved9 = notImplemented,
    .IsFullScanRequired =
        [](OrvexResult* abi, int32_t* yes) {
            return scriptedSlot<ItemObject>(
                abi, "IsFullScanRequired",
                [&](const ScriptedItem& item) { return answerFlag(item.fullScanRequired, yes); });
        },
    .IsSingleComponent =
        [](OrvexResult* abi, int32_t* yes) {
            return scriptedSlot<ItemObject>(
                abi, "IsSingleComponent",
                [&](const ScriptedItem& item) { return answerFlag(item.singleComponent, yes); });
        },
    .reserved12 = notImplemented,
    .GetIdentity =
        [](OrvexResult* abi, const OrvexGuid* iid, void** identity) {
            return scriptedSlot<ItemObject>(abi, "GetIdentity", [&](const ScriptedItem& item) {
                if (identity == nullptr) {
                    return ORVEX_E_INVALIDARG;
                }
                *identity = nullptr;
                // Only a controlled application has an identity. For other virus types the caller
                // gets "no interface" and a null pointer, even when it asks with the right id.
                if (!is(iid, TAVREL_IID_IDENTITY_EXT) ||
                    item.virusType != ORVEX_VIRUS_TYPE_CONTROLLED_APPLICATION) {
                    return ORVEX_E_NOINTERFACE;
                }
                // A new identity object is made at each call from the whole scripted item, so it
                // can answer with the item's long name, subtype and scripted failures.
                auto object = makeObject<IdentityObject>(TAVREL_IID_IDENTITY_EXT, item);
                return handOut(*object, iid, identity);
            });
        },
};

// ---- data-file details ----

extern const OrvexJdfDetailsSlots kJdfSlots;
using JdfObject = ValueObject<Counted, OrvexJdfDetails, ScriptedJdf, &kJdfSlots>;

// One data file as the version query lists it. The four slots answer from the ScriptedJdf, and
// each can be made to fail through that entry's own failures map.
const OrvexJdfDetailsSlots kJdfSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(JdfObject, OrvexJdfDetails),
    .GetName =
        [](OrvexJdfDetails* abi, uint32_t size, char* buffer, uint32_t* length) {
            return scriptedSlot<JdfObject>(abi, "GetName", [&](const ScriptedJdf& jdf) {
                return copyText(jdf.name, size, buffer, length);
            });
        },
    .GetType =
        [](OrvexJdfDetails* abi, uint32_t* type) {
            return scriptedSlot<JdfObject>(abi, "GetType", [&](const ScriptedJdf& jdf) {
                return answerNumber(jdf.type, type);
            });
        },
    .GetState =
        [](OrvexJdfDetails* abi, uint32_t* state) {
            return scriptedSlot<JdfObject>(abi, "GetState", [&](const ScriptedJdf& jdf) {
                return answerNumber(jdf.state, state);
            });
        },
    .GetData =
        [](OrvexJdfDetails* abi, uint32_t* data) {
            return scriptedSlot<JdfObject>(abi, "GetData", [&](const ScriptedJdf& jdf) {
                return answerNumber(jdf.data, data);
            });
        },
};

// ---- accumulated threats ----

extern const OrvexThreatComponentSlots kComponentSlots;
using ComponentObject = ValueObject<Counted, OrvexThreatComponent, std::string, &kComponentSlots>;

const OrvexThreatComponentSlots kComponentSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ComponentObject, OrvexThreatComponent),
    .GetLocation =
        [](OrvexThreatComponent* abi, uint32_t size, char* buffer, uint32_t* length) {
            // The data here is only the location text, with no failures map, so scriptedSlot
            // cannot serve it and no failure can be scripted for this slot. Failures while walking
            // components are scripted as "Components Next" instead.
            ComponentObject* component = of<ComponentObject>(abi);
            return component == nullptr ? ORVEX_E_INVALIDARG
                                        : copyText(component->data_, size, buffer, length);
        },
};

extern const OrvexThreatSlots kThreatSlots;
using ThreatObject = ValueObject<Counted, OrvexThreat, ScriptedThreat, &kThreatSlots>;

const OrvexThreatSlots kThreatSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ThreatObject, OrvexThreat),
    .GetComponents =
        [](OrvexThreat* abi, const OrvexGuid* iid, void** list) {
            return scriptedSlot<ThreatObject>(
                abi, "GetComponents", [&](const ScriptedThreat& threat) {
                    // A wrong interface id is refused as a bad argument before component objects
                    // are made.
                    if (list == nullptr || !is(iid, TAVREL_IID_ENUM_ORVEXTHREATCOMP)) {
                        return ORVEX_E_INVALIDARG;
                    }
                    // Built anew at each call, so two lists of the same threat have separate
                    // positions and both start at the first component.
                    std::vector<Ref<Object>> components;
                    for (const std::string& location : threat.components) {
                        components.push_back(
                            makeObject<ComponentObject>(TAVREL_IID_ORVEXTHREATCOMP, location));
                    }
                    // The kind "Components" forms the keys "Components Next" and "Components
                    // Reset" under which Script::fail reaches this list.
                    auto object = makeList("Components", TAVREL_IID_ENUM_ORVEXTHREATCOMP,
                                           TAVREL_IID_ORVEXTHREATCOMP, std::move(components));
                    return handOut(*object, iid, list);
                });
        },
    .GetName =
        [](OrvexThreat* abi, uint32_t size, char* buffer, uint32_t* length) {
            return scriptedSlot<ThreatObject>(abi, "GetName", [&](const ScriptedThreat& threat) {
                return copyText(threat.name, size, buffer, length);
            });
        },
    .GetNumber =
        [](OrvexThreat* abi, uint32_t* number) {
            return scriptedSlot<ThreatObject>(abi, "GetNumber", [&](const ScriptedThreat& threat) {
                return answerNumber(threat.number, number);
            });
        },
    .reserved6 = notImplemented,
    .IsDisinfectable =
        [](OrvexThreat* abi, int32_t* yes) {
            return scriptedSlot<ThreatObject>(abi, "IsDisinfectable",
                                              [&](const ScriptedThreat& threat) {
                                                  return answerFlag(threat.disinfectable, yes);
                                              });
        },
    .IsRebootRequired =
        [](OrvexThreat* abi, int32_t* yes) {
            return scriptedSlot<ThreatObject>(abi, "IsRebootRequired",
                                              [&](const ScriptedThreat& threat) {
                                                  return answerFlag(threat.rebootRequired, yes);
                                              });
        },
    .IsFullScanRequired =
        [](OrvexThreat* abi, int32_t* yes) {
            return scriptedSlot<ThreatObject>(abi, "IsFullScanRequired",
                                              [&](const ScriptedThreat& threat) {
                                                  return answerFlag(threat.fullScanRequired, yes);
                                              });
        },
};

// ---- scan context ----

struct NoData {};
// The context holds no state: properties set on it end up only in the Script's record, where tests
// look for them.
extern const OrvexScanContextSlots kContextSlots;
using ContextObject = ValueObject<Counted, OrvexScanContext, NoData, &kContextSlots>;

const OrvexScanContextSlots kContextSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ContextObject, OrvexScanContext),
    .PrepareProperties =
        [](OrvexScanContext*, const OrvexGuid*, void*) {
            Guard guard(script().lock);
            ORVEX_RESULT result;
            return failing("PrepareProperties", "PrepareProperties", &result) ? result : ORVEX_S_OK;
        },
    .reserved4 = notImplemented,
    .SetNumberProperty =
        [](OrvexScanContext*, const char* name, int32_t value) {
            Guard guard(script().lock);
            // The property's name is part of the failure key, so one property can be made to fail
            // while others succeed. Setting a property Depth to 5 has the key "SetNumberProperty
            // Depth" and the record "SetNumberProperty Depth 5".
            const std::string call = std::string("SetNumberProperty ") + (name ? name : "");
            ORVEX_RESULT result;
            return failing(call, call + " " + std::to_string(value), &result) ? result : ORVEX_S_OK;
        },
    .SetTextProperty =
        [](OrvexScanContext*, const char* name, const char* value) {
            Guard guard(script().lock);
            // A null value is recorded like an empty one: both leave the record ending in a space
            // after the name.
            const std::string call = std::string("SetTextProperty ") + (name ? name : "");
            ORVEX_RESULT result;
            return failing(call, call + " " + (value ? value : ""), &result) ? result : ORVEX_S_OK;
        },
};

// ---- engine ----

class EngineObject final : public Counted {
  public:
    static const OrvexEngineSlots kSlots;
    // Gives the host's reference back when the engine goes away without a successful Shutdown.
    ~EngineObject() override { dropHost(); }
    // The scan context is missing here on purpose of the design: it is a separate object, which
    // the engine's QueryInterface slot makes before it would come to this function.
    void* interfaceFor(const OrvexGuid& iid) override {
        return is(&iid, IID_IUnknown) || is(&iid, TAVREL_IID_ORVEX4) ? &handle_.abi : nullptr;
    }
    // May be called repeatedly: the pointer is cleared after the release, so Shutdown followed by
    // the destructor gives back the one reference only once.
    void dropHost() {
        if (host_ != nullptr) {
            host_->slots->Release(host_);
            host_ = nullptr;
        }
    }
    ORVEX_RESULT scan(const std::string& name, OrvexStream* stream, const std::uint8_t* bytes,
                      std::uint32_t size, void** results);

    // Holds one reference of the engine's own, taken in RegisterNotification; null while no host
    // is registered.
    OrvexNotify* host_ = nullptr;
    // The host's own value, handed back unread with each callback.
    void* token_ = nullptr;

  private:
    AbiHandle<OrvexEngine> handle_{{&kSlots}, this};
};

// Runs one scripted scan for both ScanBuffer and ScanStream, which pass either a stream or bytes.
// It reads input, runs the test's hook, polls the host, announces findings and hands out the list,
// in this order. The callers hold the Script's lock and have set *results to null, so an early
// return leaves the caller without a list.
ORVEX_RESULT EngineObject::scan(const std::string& name, OrvexStream* stream,
                                const std::uint8_t* bytes, std::uint32_t size, void** results) {
    Script& s = script();
    ScriptedScan scan;
    if (!s.scans.empty()) {
        // Taken off the queue before anything can go wrong, so a scan that ends early has still
        // used up its entry. It is moved into a local, so a hook that resets or refills the Script
        // does not disturb the running scan.
        scan = std::move(s.scans.front());
        s.scans.pop_front();
    }
    // With readBytes at 0 a stream is not read at all, whereas a buffer is then taken whole.
    if (stream != nullptr && scan.readBytes > 0) {
        std::vector<char> buffer(scan.readBytes);
        uint32_t done = 0;
        // Whatever error the stream gives, the scan reports an access error, and the rest of the
        // entry, hook and findings included, is skipped.
        if (stream->slots->ReadStream(stream, buffer.data(), scan.readBytes, &done) < 0) {
            return ORVEX_E_ACCESS;
        }
        // The count comes from the caller's stream; the limit keeps the append inside the buffer
        // should it claim more than was asked for.
        s.streamData.append(buffer.data(), std::min(done, scan.readBytes));
    } else if (bytes != nullptr) {
        // Takes the smaller of the two sizes: of 10 bytes, readBytes 4 takes 4, readBytes 20 takes
        // 10, and readBytes 0 stands for all 10.
        s.streamData.append(reinterpret_cast<const char*>(bytes),
                            std::min(size, scan.readBytes == 0 ? size : scan.readBytes));
    }
    // Runs on the scanning thread with the lock held. The hook may call the double itself, but it
    // must not wait for another thread that does, since that thread would wait for this lock.
    if (scan.whileScanning) {
        scan.whileScanning();
    }
    // The host is checked again in each round, because a hook or callback may shut the engine down
    // on this thread and so drop it. The round number is passed to the host as its progress value.
    for (int i = 0; i < scan.okToContinueCalls && host_ != nullptr; ++i) {
        const ORVEX_RESULT answer = host_->slots->OkToContinue(
            host_, token_, ORVEX_ACTIVITY_READING, static_cast<uint32_t>(i), name.c_str());
        s.callbackAnswers.push_back(answer);
        // Only this answer ends the scan, and it does so before findings are announced or handed
        // out. Other answers are recorded and otherwise ignored.
        if (answer == ORVEX_S_STOP) {
            return ORVEX_E_SCAN_STOPPED;
        }
    }
    std::vector<Ref<Object>> items;
    for (const ScriptedItem& scripted : scan.items) {
        auto item = makeObject<ItemObject>(scripted);
        // The host sees the finding while the scan still runs, through a pointer without a
        // reference of its own. Its answer is recorded but does not change what the scan does
        // next.
        if (scan.announceItems && host_ != nullptr) {
            s.callbackAnswers.push_back(
                host_->slots->OnVirusFound(host_, token_, &TAVREL_IID_SKORLRESULTS, item->abi()));
        }
        items.push_back(std::move(item));
    }
    // Without findings *results normally stays null; alwaysHandOutResults makes the scan give an
    // empty list instead, so that tests can try both forms of "nothing found".
    if (!items.empty() || scan.alwaysHandOutResults) {
        auto list = makeList("Results", TAVREL_IID_ENUM_SKORLRESULTS2, TAVREL_IID_SKORLRESULTS2,
                             std::move(items));
        handOut(*list, &TAVREL_IID_ENUM_SKORLRESULTS2, results);
    }
    // The result is scripted apart from the findings, so a test can combine an error with a list
    // of items, or success with none.
    return scan.result;
}

EngineObject* engineOf(OrvexEngine* abi) {
    return of<EngineObject>(abi);
}

const OrvexEngineSlots EngineObject::kSlots = {
    .QueryInterface =
        [](OrvexEngine* abi, const OrvexGuid* iid, void** out) {
            Guard guard(script().lock);
            EngineObject* engine = engineOf(abi);
            if (engine == nullptr || iid == nullptr || out == nullptr) {
                return ORVEX_E_INVALIDARG;
            }
            // The context is not an interface of the engine object but a new object at each query.
            // Only this query is recorded and can be made to fail; others go straight to the
            // engine.
            if (!is(iid, TAVREL_IID_SCAN_CONTEXT)) {
                return handOut(*engine, iid, out);
            }
            ORVEX_RESULT result;
            if (failing("QueryInterface ScanContext", "QueryInterface ScanContext", &result)) {
                *out = nullptr;
                return result;
            }
            auto context = makeObject<ContextObject>(TAVREL_IID_SCAN_CONTEXT, NoData{});
            return handOut(*context, iid, out);
        },
    .AddRef = addRefSlot<EngineObject, OrvexEngine>,
    .Release = releaseSlot<EngineObject, OrvexEngine>,
    .reserved3 = notImplemented,
    .InitialiseWithMoniker =
        [](OrvexEngine*, const char* moniker) {
            Guard guard(script().lock);
            ORVEX_RESULT result;
            return failing("InitialiseWithMoniker",
                           std::string("InitialiseWithMoniker ") + (moniker ? moniker : ""),
                           &result)
                       ? result
                       : ORVEX_S_OK;
        },
    .RegisterNotification =
        [](OrvexEngine* abi, const OrvexGuid* iid, void* host, void* token) {
            Guard guard(script().lock);
            EngineObject* engine = engineOf(abi);
            ORVEX_RESULT result;
            // Only the version of the callback interface goes into the record, as
            // "RegisterNotification 3" or "RegisterNotification 2"; "?" stands for another id,
            // which is accepted all the same.
            const char* kind = is(iid, TAVREL_IID_SKORLNOTIFY3)   ? "3"
                               : is(iid, TAVREL_IID_SKORLNOTIFY2) ? "2"
                                                                  : "?";
            // Comes before the argument check, so even a call with a null host is recorded. When
            // the failure applies, the earlier host stays registered.
            if (failing("RegisterNotification", std::string("RegisterNotification ") + kind,
                        &result)) {
                return result;
            }
            if (engine == nullptr || host == nullptr) {
                return ORVEX_E_INVALIDARG;
            }
            auto* notify = static_cast<OrvexNotify*>(host);
            // The new reference is taken before the old one is dropped: if the same host registers
            // again and the engine holds its last reference, releasing first would destroy it.
            notify->slots->AddRef(notify);
            engine->dropHost();
            engine->host_ = notify;
            engine->token_ = token;
            // Copies for tests to compare with, without a reference. They stay set when the engine
            // drops its host.
            script().notifyHost = host;
            script().notifyToken = token;
            return ORVEX_S_OK;
        },
    .GetVirusEngineVersion =
        [](OrvexEngine*, uint32_t* version, char* dataVersion, uint32_t dataVersionSize,
           OrvexDate* date, uint32_t* threatCount, uint32_t* extendedVersion,
           const OrvexGuid* enumeratorIid, void** enumerator) {
            Guard guard(script().lock);
            Script& s = script();
            ORVEX_RESULT result;
            if (failing("GetVirusEngineVersion", "GetVirusEngineVersion", &result)) {
                return result;
            }
            // The version is the one required output. The others may each be null and are then
            // skipped.
            if (version == nullptr) {
                return ORVEX_E_INVALIDARG;
            }
            *version = s.version;
            // A text that does not fit is reported as a buffer that is too small, at a point where
            // the version is already filled in but date and counts are not.
            if (dataVersion != nullptr &&
                copyText(s.dataVersion, dataVersionSize, dataVersion, nullptr) < 0) {
                return ORVEX_E_BUFFER_TOO_SMALL;
            }
            if (date != nullptr) {
                *date = s.date;
            }
            if (threatCount != nullptr) {
                *threatCount = s.threatCount;
            }
            if (extendedVersion != nullptr) {
                *extendedVersion = s.extendedVersion;
            }
            // A caller that wants only the numbers passes no enumerator and is done here, without
            // objects being made.
            if (enumerator == nullptr) {
                return ORVEX_S_OK;
            }
            std::vector<Ref<Object>> items;
            for (const ScriptedJdf& jdf : s.jdfs) {
                items.push_back(makeObject<JdfObject>(TAVREL_IID_JDFDETAILS, jdf));
            }
            auto list = makeList("JDF", TAVREL_IID_ENUM_JDFDETAILS, TAVREL_IID_JDFDETAILS,
                                 std::move(items));
            return handOut(*list, enumeratorIid, enumerator);
        },
    .Shutdown =
        [](OrvexEngine* abi) {
            Guard guard(script().lock);
            ORVEX_RESULT result;
            // A shutdown made to fail keeps the host registered; its reference then comes back at
            // the next shutdown or with the engine's destructor.
            if (failing("Shutdown", "Shutdown", &result)) {
                return result;
            }
            if (EngineObject* engine = engineOf(abi)) {
                engine->dropHost();
            }
            return ORVEX_S_OK;
        },
    .SetConfigDefaults =
        [](OrvexEngine*) {
            Guard guard(script().lock);
            ORVEX_RESULT result;
            return failing("SetConfigDefaults", "SetConfigDefaults", &result) ? result : ORVEX_S_OK;
        },
    .reserved9 = notImplemented,
    .reserved10 = notImplemented,
    .reserved11 = notImplemented,
    .SetConfigValue =
        [](OrvexEngine*, const char* name, uint32_t type, const char* value) {
            Guard guard(script().lock);
            Script& s = script();
            // Checked before recording, unlike in other slots, because both texts go into the key
            // and the record.
            if (name == nullptr || value == nullptr) {
                return ORVEX_E_INVALIDARG;
            }
            // The option's name belongs to the failure key, its type and value only to the record,
            // so a test can make one option fail whatever value it is set to.
            const std::string call = std::string("SetConfigValue ") + name;
            ORVEX_RESULT result;
            if (failing(call, call + " " + std::to_string(type) + " " + value, &result)) {
                return result;
            }
            // Comes after the recording, so tests can see that an unsupported option was tried.
            // Its value is not stored.
            if (s.unsupportedOptions.contains(name)) {
                return ORVEX_E_OPTION_UNSUPPORTED;
            }
            // The last value set wins, and GetConfigValue reads it back from here. The type is not
            // kept.
            s.options[name] = value;
            return ORVEX_S_OK;
        },
    .GetConfigValue =
        [](OrvexEngine*, const char* name, uint32_t, uint32_t size, char* buffer,
           uint32_t* length) {
            Guard guard(script().lock);
            Script& s = script();
            if (name == nullptr) {
                return ORVEX_E_INVALIDARG;
            }
            const std::string call = std::string("GetConfigValue ") + name;
            ORVEX_RESULT result;
            if (failing(call, call, &result)) {
                return result;
            }
            if (s.unsupportedOptions.contains(name)) {
                return ORVEX_E_OPTION_UNSUPPORTED;
            }
            // An option never set reads as an empty text with success, not as an error, so a
            // caller cannot tell it from one set to "".
            const auto found = s.options.find(name);
            return copyText(found == s.options.end() ? "" : found->second, size, buffer, length);
        },
    .reserved14 = notImplemented,
    .reserved15 = notImplemented,
    .reserved16 = notImplemented,
    .reserved17 = notImplemented,
    .reserved18 = notImplemented,
    .reserved19 = notImplemented,
    .reserved20 = notImplemented,
    .Disinfect =
        [](OrvexEngine*, const OrvexGuid*, void* abi) {
            Guard guard(script().lock);
            // Expects a finding made by this double, since the item's own script says how its
            // disinfection ends.
            ItemObject* item = of<ItemObject>(static_cast<OrvexResult*>(abi));
            if (item == nullptr) {
                return ORVEX_E_INVALIDARG;
            }
            ORVEX_RESULT result;
            // The key has no item name, so a failure scripted here hits the next call for
            // whichever item it comes. To fail one particular item, a test sets that item's
            // disinfectResult.
            if (failing("Disinfect", "Disinfect " + item->data_.name, &result)) {
                return result;
            }
            // Negative results are errors, so the item counts as disinfected for zero and for
            // positive codes alike.
            if (item->data_.disinfectResult >= 0) {
                script().disinfected.push_back(item->data_.name);
            }
            return item->data_.disinfectResult;
        },
    .ScanBuffer =
        [](OrvexEngine* abi, const char* name, uint32_t size, void* bytes, const OrvexGuid*,
           void** results) {
            Guard guard(script().lock);
            EngineObject* engine = engineOf(abi);
            if (engine == nullptr || results == nullptr) {
                return ORVEX_E_INVALIDARG;
            }
            *results = nullptr;
            ORVEX_RESULT result;
            // The size is recorded, the name is not; the name only reaches the host through the
            // OkToContinue calls.
            if (failing("ScanBuffer", "ScanBuffer " + std::to_string(size), &result)) {
                return result;
            }
            return engine->scan(name ? name : "", nullptr, static_cast<std::uint8_t*>(bytes), size,
                                results);
        },
    .reserved23 = notImplemented,
    .ScanStream =
        [](OrvexEngine* abi, const char* name, const OrvexGuid*, void* stream, const OrvexGuid*,
           void** results) {
            Guard guard(script().lock);
            EngineObject* engine = engineOf(abi);
            if (engine == nullptr || results == nullptr) {
                return ORVEX_E_INVALIDARG;
            }
            *results = nullptr;
            ORVEX_RESULT result;
            if (failing("ScanStream", "ScanStream", &result)) {
                return result;
            }
            // A null stream is let through: the scan then reads nothing but still runs the rest of
            // its script.
            return engine->scan(name ? name : "", static_cast<OrvexStream*>(stream), nullptr, 0,
                                results);
        },
    .reserved25 = notImplemented,
    .reserved26 = notImplemented,
    .reserved27 = notImplemented,
    .LoadVirusData =
        [](OrvexEngine*) {
            Guard guard(script().lock);
            ORVEX_RESULT result;
            return failing("LoadVirusData", "LoadVirusData", &result) ? result : ORVEX_S_OK;
        },
    .reserved29 = notImplemented,
    .GetThreats =
        [](OrvexEngine*, const OrvexGuid* iid, void** enumerator) {
            Guard guard(script().lock);
            ORVEX_RESULT result;
            // Recorded and made to fail before the output pointer is checked, so a call with a
            // null pointer appears in the record as well.
            if (failing("GetThreats", "GetThreats", &result)) {
                return result;
            }
            if (enumerator == nullptr) {
                return ORVEX_E_INVALIDARG;
            }
            // The threats come from the Script as the test set them; findings of earlier scans do
            // not add to them.
            std::vector<Ref<Object>> threats;
            for (const ScriptedThreat& threat : script().threats) {
                threats.push_back(makeObject<ThreatObject>(TAVREL_IID_ORVEXTHREAT, threat));
            }
            auto list = makeList("Threats", TAVREL_IID_ENUM_ORVEXTHREAT, TAVREL_IID_ORVEXTHREAT,
                                 std::move(threats));
            return handOut(*list, iid, enumerator);
        },
    .ThreatsRead =
        [](OrvexEngine*) {
            // Only records the call: the scripted threats stay, and a later GetThreats lists them
            // again.
            Guard guard(script().lock);
            ORVEX_RESULT result;
            return failing("ThreatsRead", "ThreatsRead", &result) ? result : ORVEX_S_OK;
        },
};

// ---- factory and container ----

extern const OrvexClassFactorySlots kFactorySlots;
using FactoryObject = ValueObject<Counted, OrvexClassFactory, NoData, &kFactorySlots>;

const OrvexClassFactorySlots kFactorySlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(FactoryObject, OrvexClassFactory),
    .CreateInstance =
        [](OrvexClassFactory*, void*, const OrvexGuid* iid, void** object) {
            Guard guard(script().lock);
            if (object == nullptr) {
                return ORVEX_E_INVALIDARG;
            }
            *object = nullptr;
            ORVEX_RESULT result;
            if (failing("CreateInstance", "CreateInstance", &result)) {
                return result;
            }
            // Each call makes a new engine with no host, but all engines share the one Script,
            // with its options and its queue of scans.
            auto engine = makeObject<EngineObject>();
            return handOut(*engine, iid, object);
        },
    .reserved4 = notImplemented,
};

// One archive type, of which the object holds just the option name.
extern const QuorbArchInfoSlots kArchInfoSlots;
using ArchInfoObject = ValueObject<Counted, QuorbArchInfo, std::string, &kArchInfoSlots>;

const QuorbArchInfoSlots kArchInfoSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ArchInfoObject, QuorbArchInfo),
    .reserved3 = notImplemented,
    .GetOptionName =
        [](QuorbArchInfo* abi, char* buffer, uint32_t size) {
            Guard guard(script().lock);
            ArchInfoObject* info = of<ArchInfoObject>(abi);
            ORVEX_RESULT result;
            if (info == nullptr || buffer == nullptr) {
                return ORVEX_E_INVALIDARG;
            }
            // The key is shared by all entries, so a scripted failure hits the next call on
            // whichever entry; the record names the option and shows which one it was.
            if (failing("GetOptionName", "GetOptionName " + info->data_, &result)) {
                return result;
            }
            return copyText(info->data_, size, buffer, nullptr);
        },
};

// The index of the next entry to hand out.
extern const QuorbArchListSlots kArchListSlots;
using ArchListObject = ValueObject<Counted, QuorbArchList, std::size_t, &kArchListSlots>;

const QuorbArchListSlots kArchListSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ArchListObject, QuorbArchList),
    .reserved3 = notImplemented,
    .reserved4 = notImplemented,
    .GetArchiveTypeCount =
        [](QuorbArchList*, uint16_t* count) {
            // Counts the Script's entries afresh at each call, however far the list has been
            // walked.
            Guard guard(script().lock);
            ORVEX_RESULT result;
            if (failing("GetArchiveTypeCount", "GetArchiveTypeCount", &result)) {
                return result;
            }
            if (count == nullptr) {
                return ORVEX_E_INVALIDARG;
            }
            *count = static_cast<uint16_t>(script().archiveOptions.size());
            return ORVEX_S_OK;
        },
    .GetNextArchiveType =
        [](QuorbArchList* abi, const OrvexGuid* iid, void** entry) {
            Guard guard(script().lock);
            ArchListObject* list = of<ArchListObject>(abi);
            ORVEX_RESULT result;
            if (list == nullptr || entry == nullptr) {
                return ORVEX_E_INVALIDARG;
            }
            *entry = nullptr;
            if (failing("GetNextArchiveType", "GetNextArchiveType", &result)) {
                return result;
            }
            // The end of the list is a success code with a null entry. With two options, the first
            // two calls give an entry and the third and later ones give S_FALSE.
            if (list->data_ >= script().archiveOptions.size()) {
                return ORVEX_S_FALSE;
            }
            // The list keeps only its position and reads the entry from the Script at the time of
            // the call. A call made to fail has returned above, so it skips no entry.
            auto info = makeObject<ArchInfoObject>(IID_IQuorbArchInfo,
                                                   script().archiveOptions[list->data_++]);
            return handOut(*info, iid, entry);
        },
};

extern const QuorbelerSlots kQuorbelerSlots;
using QuorbelerObject = ValueObject<Counted, Quorbeler, NoData, &kQuorbelerSlots>;

// The container offers nothing beyond the base interface: callers can hold it, query it and
// release it.
const QuorbelerSlots kQuorbelerSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(QuorbelerObject, Quorbeler),
};

// Makes a null argument visible in the record, where it would otherwise look like an empty one.
std::string orNone(const char* text) {
    return text == nullptr ? "(none)" : text;
}

} // namespace

// Created at first use and then shared by the whole process, so the exported functions, which have
// no test object to refer to, find the same Script as the test.
Script& Script::current() {
    static Script instance;
    return instance;
}

void Script::reset() {
    Guard guard(lock);
    // A fresh Script supplies the starting values, so they are written down in one place only. A
    // new field with a default has to be copied below as well, or it would carry over into the
    // next test.
    const Script defaults;
    scans.clear();
    version = defaults.version;
    extendedVersion = defaults.extendedVersion;
    dataVersion = defaults.dataVersion;
    date = defaults.date;
    threatCount = defaults.threatCount;
    jdfs.clear();
    archiveOptions.clear();
    threats.clear();
    unsupportedOptions.clear();
    options.clear();
    calls.clear();
    streamData.clear();
    callbackAnswers.clear();
    disinfected.clear();
    notifyHost = nullptr;
    notifyToken = nullptr;
    failures_.clear();
    // liveObjects keeps counting: objects still alive from an earlier test will come back.
}

// Queues the same result so many times for one key, behind what is already queued. After
// fail("ScanBuffer", error, 2) the next two buffer scans fail and the third runs normally; with
// times at 0 nothing is queued.
void Script::fail(const std::string& call, ORVEX_RESULT result, int times) {
    Guard guard(lock);
    for (int i = 0; i < times; ++i) {
        failures_[call].push_back(result);
    }
}

// Uses up the oldest failure queued for the call. It takes no lock itself, so callers must hold
// it. When it answers false, *result is left unset and must not be read.
bool Script::takeFailure(const std::string& call, ORVEX_RESULT* result) {
    auto found = failures_.find(call);
    // A key whose failures are used up stays in the map with an empty queue, which counts as no
    // failure.
    if (found == failures_.end() || found->second.empty()) {
        return false;
    }
    *result = found->second.front();
    found->second.pop_front();
    return true;
}

// Matches by prefix because records carry arguments: "SetConfigValue" counts the settings of all
// options. By the same rule "ScanBuffer 1" also counts "ScanBuffer 10".
int callsStartingWith(const Script& script, const std::string& prefix) {
    return static_cast<int>(
        std::count_if(script.calls.begin(), script.calls.end(),
                      [&](const std::string& call) { return call.starts_with(prefix); }));
}

} // namespace orvex::testdouble

using namespace orvex;
using namespace orvex::testdouble;

// The way into the double for a caller that wants an engine: it gives a class factory, whose
// CreateInstance makes the engine. The output is set to null before anything can fail, so an error
// never leaves an old pointer in it.
extern "C" ORVEX_RESULT DllGetClassObject(const OrvexGuid* clsid, const OrvexGuid* iid,
                                          void** factory) {
    Guard guard(script().lock);
    if (factory == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *factory = nullptr;
    ORVEX_RESULT result;
    if (failing("DllGetClassObject", "DllGetClassObject", &result)) {
        return result;
    }
    // Checked after the recording, so a request for an unknown class appears in the record too.
    if (!is(clsid, TAVREL_CLASSID_ORVEX)) {
        return ORVEX_E_NOINTERFACE;
    }
    auto created = makeObject<FactoryObject>(IID_IClassFactory, NoData{});
    return handOut(*created, iid, factory);
}

extern "C" ORVEX_RESULT CreateQuorbeler(void** container, const OrvexGuid* iid, const char* folder,
                                        const char* name, const QuorbelerOptions* options,
                                        const QuorbelerCallbacks*) {
    Guard guard(script().lock);
    if (container == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *container = nullptr;
    // Holds all arguments of interest in one line, with "(none)" for a null text. Folder "/data",
    // name "orvex" and no options give "CreateQuorbeler /data orvex (none) (none)".
    const std::string record = "CreateQuorbeler " + orNone(folder) + " " + orNone(name) + " " +
                               orNone(options ? options->extensions[0] : nullptr) + " " +
                               orNone(options ? options->extensions[1] : nullptr);
    ORVEX_RESULT result;
    if (failing("CreateQuorbeler", record, &result)) {
        return result;
    }
    auto created = makeObject<QuorbelerObject>(IID_IQuorbeler, NoData{});
    return handOut(*created, iid, container);
}

// Gives the list of archive types, which reads its entries from the Script. The container argument
// is ignored, so the list can be had without a container; the section name is only recorded.
extern "C" ORVEX_RESULT CreateQuorbelArchList(void** list, const OrvexGuid* iid, void*,
                                              const char* section) {
    Guard guard(script().lock);
    if (list == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *list = nullptr;
    ORVEX_RESULT result;
    if (failing("CreateQuorbelArchList", "CreateQuorbelArchList " + orNone(section), &result)) {
        return result;
    }
    // The list's data is its position, which starts at the first entry, so each list made here is
    // walked independently.
    auto created = makeObject<ArchListObject>(IID_IQuorbArchList, std::size_t{0});
    return handOut(*created, iid, list);
}
