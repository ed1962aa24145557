/*
 * Checks the engine's object rules at the ABI: which interfaces are handed out, how references are
 * counted, and how wrong arguments, wrong objects and exceptions are answered. The tests call the
 * slots directly on the fixture's engine and on the enumerators its scans return. A reference
 * count is read from what AddRef and Release return, so an extra or missing reference anywhere
 * before that point shows up as a wrong number.
 */
#include "outside/orvex/tests/engine_fixture.h"

#include <new>
#include <stdexcept>

namespace orvex::testing {
namespace {

class EngineObjects : public EngineTest {};

TEST_F(EngineObjects, EntryPointsAndInterfaces) {
    void* factory = nullptr;
    // An interface identifier passed as the class is refused, and the out pointer must be null
    // afterwards.
    EXPECT_EQ(DllGetClassObject(&TAVREL_IID_ORVEX4, &IID_IClassFactory, &factory),
              ORVEX_E_NOINTERFACE);
    EXPECT_EQ(factory, nullptr);
    ASSERT_EQ(DllGetClassObject(&TAVREL_CLASSID_ORVEX, &IID_IClassFactory, &factory), ORVEX_S_OK);
    auto* classFactory = static_cast<OrvexClassFactory*>(factory);
    void* engine = nullptr;
    // Only the address matters: a non-null outer object asks for aggregation, which the factory
    // refuses.
    int outer = 0;
    EXPECT_EQ(
        classFactory->slots->CreateInstance(classFactory, &outer, &TAVREL_IID_ORVEX4, &engine),
        ORVEX_E_NOINTERFACE);
    EXPECT_EQ(
        classFactory->slots->CreateInstance(classFactory, nullptr, &TAVREL_IID_SKORLERROR, &engine),
        ORVEX_E_NOINTERFACE);
    // Zero shows that the two refused CreateInstance calls left no reference on the factory.
    EXPECT_EQ(classFactory->slots->Release(classFactory), 0u);

    OrvexEngine* instance = engine_.get();
    void* same = nullptr;
    // Asking for IUnknown must give back the same pointer, the COM rule for comparing identities.
    // It adds one reference, and the release brings the count back to the fixture's single one.
    ASSERT_EQ(instance->slots->QueryInterface(instance, &IID_IUnknown, &same), ORVEX_S_OK);
    EXPECT_EQ(same, instance);
    EXPECT_EQ(instance->slots->Release(instance), 1u);
    // Here same still holds the pointer from the earlier query, so the null check below proves
    // that a refusal clears it.
    EXPECT_EQ(instance->slots->QueryInterface(instance, &TAVREL_IID_JDFDETAILS, &same),
              ORVEX_E_NOINTERFACE);
    EXPECT_EQ(same, nullptr);
}

// Reserved slots must be callable and answer a code, because a host that calls by position would
// otherwise jump through an empty entry.
TEST_F(EngineObjects, UnnamedSlotsAnswerNotImplemented) {
    const OrvexEngineSlots& slots = *engine_.get()->slots;
    for (OrvexReservedSlot slot :
         {slots.reserved3, slots.reserved9, slots.reserved10, slots.reserved11, slots.reserved14,
          slots.reserved15, slots.reserved16, slots.reserved17, slots.reserved18, slots.reserved19,
          slots.reserved20, slots.reserved23, slots.reserved25, slots.reserved26, slots.reserved27,
          slots.reserved29}) {
        EXPECT_EQ(slot(engine_.get()), ORVEX_E_NOTIMPL);
    }
}

TEST_F(EngineObjects, EnumeratorsHandOutReferencedItems) {
    // The header marker sits at offset 0 and the trailer marker at the very end, so both anchored
    // patterns match along with the trojan pattern, giving three items.
    std::string content = kHeaderMarker + kTrojanMarker + kTrailerMarker;
    ScanOutcome outcome = scanBuffer(engine_.get(), content);
    ASSERT_EQ(outcome.items.size(), 3u);
    OrvexEnumerator* list = outcome.results;
    ASSERT_EQ(list->slots->Reset(list), ORVEX_S_OK);
    void* items[4] = {};
    uint32_t fetched = 0;
    EXPECT_EQ(list->slots->Next(list, 2, items, nullptr), ORVEX_E_INVALIDARG)
        << "several items need a count of fetched ones";
    // The refused call before this one must not have moved the cursor: two items arrive here and
    // one is left for the next call, which answers ORVEX_S_FALSE because it got fewer than asked.
    EXPECT_EQ(list->slots->Next(list, 2, items, &fetched), ORVEX_S_OK);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(list->slots->Next(list, 2, items + 2, &fetched), ORVEX_S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(items[3], nullptr);
    EXPECT_EQ(list->slots->Next(list, 1, items + 3, &fetched), ORVEX_S_FALSE);
    EXPECT_EQ(fetched, 0u);
    // The counts also prove that readItems, which went through the same items during the scan,
    // gave back its references.
    for (int i = 0; i < 3; ++i) {
        auto* item = static_cast<OrvexResult*>(items[i]);
        // One reference is the enumerator's, the other the one handed out.
        EXPECT_EQ(item->slots->AddRef(item), 3u);
        EXPECT_EQ(item->slots->Release(item), 2u);
        EXPECT_EQ(item->slots->Release(item), 1u);
    }
}

TEST_F(EngineObjects, ForeignObjectsAreRefused) {
    OrvexEngine* engine = engine_.get();
    // Its slot table is null, so the engine has to recognise a foreign object without calling
    // through it.
    OrvexResult fake{nullptr};
    EXPECT_EQ(engine->slots->Disinfect(engine, &TAVREL_IID_SKORLRESULTS2, &fake),
              ORVEX_E_INVALIDARG);
    // An engine's slot given another kind of object.
    std::string content = kTrojanMarker;
    ScanOutcome outcome = scanBuffer(engine, content);
    EXPECT_EQ(engine->slots->Disinfect(engine, &TAVREL_IID_SKORLRESULTS2, outcome.results),
              ORVEX_E_INVALIDARG);
    EXPECT_EQ(engine->slots->LoadVirusData(reinterpret_cast<OrvexEngine*>(outcome.results)),
              ORVEX_E_INVALIDARG);
    void* results = nullptr;
    EXPECT_EQ(engine->slots->ScanBuffer(engine, "", 1, content.data(), &TAVREL_IID_SKORLRESULTS,
                                        &results),
              ORVEX_E_NOINTERFACE);
    EXPECT_EQ(engine->slots->RegisterNotification(engine, &TAVREL_IID_SKORLERROR, &fake, nullptr),
              ORVEX_E_NOINTERFACE);
}

// A host stream whose reads throw, standing in for any exception inside a slot (a failed
// allocation most of all): the slot answers a code, and nothing crosses the ABI.
struct AnyOtherFailure : std::runtime_error {
    AnyOtherFailure() : std::runtime_error("thrown by the host") {}
};

// Behaves normally up to the first read, so the exception starts in the middle of a scan. The
// count functions return a constant because the stream lives in the test's array and is not freed
// by its last release.
template <class Failure> struct ThrowingStream {
    static ORVEX_RESULT queryInterface(OrvexStream*, const OrvexGuid*, void** out) {
        *out = nullptr;
        return ORVEX_E_NOINTERFACE;
    }
    static uint32_t count(OrvexStream*) { return 1; }
    static ORVEX_RESULT read(OrvexStream*, void*, uint32_t, uint32_t*) { throw Failure{}; }
    static ORVEX_RESULT write(OrvexStream*, const void*, uint32_t, uint32_t*) {
        return ORVEX_E_STREAM_WRITE;
    }
    static ORVEX_RESULT seek(OrvexStream*, uint32_t, uint32_t, uint32_t, uint32_t* low,
                             uint32_t* high) {
        *low = 0;
        *high = 0;
        return ORVEX_S_OK;
    }
    // Claims 100 bytes so that the engine has something to read.
    static ORVEX_RESULT length(OrvexStream*, uint32_t* low, uint32_t* high) {
        *low = 100;
        *high = 0;
        return ORVEX_S_OK;
    }
    static ORVEX_RESULT truncate(OrvexStream*, uint32_t, uint32_t) { return ORVEX_E_NOTIMPL; }
    // The order must match the slot table; count fills both the AddRef and the Release place.
    static constexpr OrvexStreamSlots kSlots{queryInterface, count, count,  read,
                                             write,          seek,  length, truncate};
};

TEST_F(EngineObjects, ExceptionsInsideASlotBecomeResultCodes) {
    struct Case {
        const char* what;
        OrvexStream stream;
        ORVEX_RESULT result;
    } cases[] = {
        {"failed allocation", {&ThrowingStream<std::bad_alloc>::kSlots}, ORVEX_E_OUTOFMEMORY},
        {"any other exception", {&ThrowingStream<AnyOtherFailure>::kSlots}, ORVEX_E_UNEXPECTED},
    };
    // Not const, because the scan takes a mutable stream pointer. The two failures must give
    // different codes, and results must stay null after either.
    for (auto& c : cases) {
        void* results = nullptr;
        EXPECT_EQ(engine_.get()->slots->ScanStream(engine_.get(), "thrown",
                                                   &TAVREL_IID_ORVEXSTREAM2, &c.stream,
                                                   &TAVREL_IID_ENUM_SKORLRESULTS2, &results),
                  c.result)
            << c.what;
        EXPECT_EQ(results, nullptr) << c.what;
    }
}

} // namespace
} // namespace orvex::testing
