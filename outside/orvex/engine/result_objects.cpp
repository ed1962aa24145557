/*
 * Implements the slots through which a host reads detections, errors, data-file details and
 * accumulated threats, and the cleaning of a detection. Each slot function turns its ABI pointer
 * back into the C++ object, answers ORVEX_E_INVALIDARG when the slot table is not the expected
 * one, and otherwise replies through the shared text, flag and number helpers. Nested objects,
 * such as an identity or a threat's components, are created on request and given to the host with
 * their own reference. Disinfection works on the buffer or stream kept with the result, either
 * cutting the content off at the match or overwriting the match with zeros.
 */
#include "outside/orvex/engine/result_objects.h"

#include <algorithm>
#include <cstring>

namespace orvex {

namespace {

// Upper bound for both the zero buffer and a single write while a match in a stream is
// overwritten.
constexpr std::uint32_t kZeroChunk = 64 * 1024;

bool isResultGuid(const OrvexGuid& a, const OrvexGuid& b) {
    return orvex_guid_equal(&a, &b) != 0;
}

// Lets slot functions name only the class, as the ABI type is deduced. Gives nullptr for a null
// pointer or one with another class's slot table, which each caller has to test.
template <class Impl, class Abi> Impl* self(Abi* abi) {
    return implementationOf<Impl>(abi);
}

// ---- result item ----

ORVEX_RESULT resultIsDisinfectable(OrvexResult* abi, int32_t* yes) {
    auto* item = self<ResultItem>(abi);
    return item == nullptr ? ORVEX_E_INVALIDARG : answerFlag(item->disinfectable(), yes);
}

ORVEX_RESULT resultVirusType(OrvexResult* abi, uint32_t* type) {
    auto* item = self<ResultItem>(abi);
    return item == nullptr ? ORVEX_E_INVALIDARG : answerNumber(item->signature().virusType, type);
}

ORVEX_RESULT resultVirusName(OrvexResult* abi, uint32_t size, char* buffer, uint32_t* length) {
    auto* item = self<ResultItem>(abi);
    return item == nullptr ? ORVEX_E_INVALIDARG
                           : copyText(item->signature().name, size, buffer, length);
}

ORVEX_RESULT resultLocation(OrvexResult* abi, uint32_t size, char* buffer, uint32_t* length) {
    auto* item = self<ResultItem>(abi);
    return item == nullptr ? ORVEX_E_INVALIDARG : copyText(item->location(), size, buffer, length);
}

ORVEX_RESULT resultFullScan(OrvexResult* abi, int32_t* yes) {
    auto* item = self<ResultItem>(abi);
    return item == nullptr ? ORVEX_E_INVALIDARG
                           : answerFlag(item->signature().fullScanRequired, yes);
}

ORVEX_RESULT resultSingleComponent(OrvexResult* abi, int32_t* yes) {
    auto* item = self<ResultItem>(abi);
    // The signature records the opposite property, hence the negation.
    return item == nullptr ? ORVEX_E_INVALIDARG
                           : answerFlag(!item->signature().multiComponent, yes);
}

ORVEX_RESULT resultIdentity(OrvexResult* abi, const OrvexGuid* iid, void** identity) {
    auto* item = self<ResultItem>(abi);
    if (item == nullptr || iid == nullptr || identity == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *identity = nullptr;
    const Signature& signature = item->signature();
    // Only a controlled application has an identity. For other outcomes the answer is the same as
    // for an unknown interface id, with *identity already null.
    if (!isResultGuid(*iid, TAVREL_IID_IDENTITY_EXT) ||
        signature.outcome != Outcome::ControlledApplication) {
        return ORVEX_E_NOINTERFACE;
    }
    auto object = makeObject<IdentityObject>(TAVREL_IID_IDENTITY_EXT,
                                             IdentityData{signature.longName, signature.subtype});
    // handOut adds the host's reference; the local one goes when object leaves scope.
    return handOut(*object, iid, identity);
}

// ---- identity ----

ORVEX_RESULT identityName(OrvexIdentity* abi, uint32_t size, char* buffer, uint32_t* length) {
    auto* identity = self<IdentityObject>(abi);
    return identity == nullptr ? ORVEX_E_INVALIDARG
                               : copyText(identity->data_.longName, size, buffer, length);
}

ORVEX_RESULT identitySubtype(OrvexIdentity* abi, uint32_t* subtype) {
    auto* identity = self<IdentityObject>(abi);
    return identity == nullptr ? ORVEX_E_INVALIDARG
                               : answerNumber(identity->data_.subtype, subtype);
}

// ---- error item ----

ORVEX_RESULT errorCode(OrvexError* abi, int32_t* code) {
    auto* error = self<ErrorItem>(abi);
    // Written out here because the code is signed, while answerNumber deals in unsigned values.
    if (error == nullptr || code == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *code = error->data_.code;
    return ORVEX_S_OK;
}

ORVEX_RESULT errorLocation(OrvexError* abi, uint32_t size, char* buffer, uint32_t* length) {
    auto* error = self<ErrorItem>(abi);
    return error == nullptr ? ORVEX_E_INVALIDARG
                            : copyText(error->data_.location, size, buffer, length);
}

// ---- data-file details ----

ORVEX_RESULT jdfName(OrvexJdfDetails* abi, uint32_t size, char* buffer, uint32_t* length) {
    auto* item = self<JdfItem>(abi);
    return item == nullptr ? ORVEX_E_INVALIDARG : copyText(item->data_.path, size, buffer, length);
}

ORVEX_RESULT jdfType(OrvexJdfDetails* abi, uint32_t* type) {
    auto* item = self<JdfItem>(abi);
    return item == nullptr ? ORVEX_E_INVALIDARG : answerNumber(item->data_.type, type);
}

ORVEX_RESULT jdfState(OrvexJdfDetails* abi, uint32_t* state) {
    auto* item = self<JdfItem>(abi);
    return item == nullptr ? ORVEX_E_INVALIDARG : answerNumber(item->data_.state, state);
}

ORVEX_RESULT jdfData(OrvexJdfDetails* abi, uint32_t* data) {
    auto* item = self<JdfItem>(abi);
    return item == nullptr ? ORVEX_E_INVALIDARG : answerNumber(item->data_.data, data);
}

// ---- accumulated threat and component ----

ORVEX_RESULT threatComponents(OrvexThreat* abi, const OrvexGuid* iid, void** enumerator) {
    auto* threat = self<ThreatObject>(abi);
    if (threat == nullptr || iid == nullptr || enumerator == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *enumerator = nullptr;
    if (!isResultGuid(*iid, TAVREL_IID_ENUM_ORVEXTHREATCOMP)) {
        return ORVEX_E_NOINTERFACE;
    }
    // Held as Ref<Object> so that one enumerator class can carry items of different classes. Each
    // makeObject result moves into the vector, which passes on its single reference without
    // touching the count.
    std::vector<Ref<Object>> components;
    for (const std::string& location : threat->data_.componentLocations) {
        components.push_back(makeObject<ComponentObject>(TAVREL_IID_ORVEXTHREATCOMP, location));
    }
    // The first id is the enumerator's own, the second the one its items are handed out under.
    // Items that did not answer to the second would make next fail with ORVEX_E_NOINTERFACE.
    auto list = makeObject<Enumerator>(TAVREL_IID_ENUM_ORVEXTHREATCOMP, TAVREL_IID_ORVEXTHREATCOMP,
                                       std::move(components));
    return handOut(*list, iid, enumerator);
}

ORVEX_RESULT threatName(OrvexThreat* abi, uint32_t size, char* buffer, uint32_t* length) {
    auto* threat = self<ThreatObject>(abi);
    return threat == nullptr ? ORVEX_E_INVALIDARG
                             : copyText(threat->data_.name, size, buffer, length);
}

ORVEX_RESULT threatNumber(OrvexThreat* abi, uint32_t* number) {
    auto* threat = self<ThreatObject>(abi);
    return threat == nullptr ? ORVEX_E_INVALIDARG : answerNumber(threat->data_.number, number);
}

ORVEX_RESULT threatDisinfectable(OrvexThreat* abi, int32_t* yes) {
    auto* threat = self<ThreatObject>(abi);
    return threat == nullptr ? ORVEX_E_INVALIDARG : answerFlag(threat->data_.disinfectable, yes);
}

ORVEX_RESULT threatReboot(OrvexThreat* abi, int32_t* yes) {
    auto* threat = self<ThreatObject>(abi);
    return threat == nullptr ? ORVEX_E_INVALIDARG : answerFlag(threat->data_.rebootRequired, yes);
}

ORVEX_RESULT threatFullScan(OrvexThreat* abi, int32_t* yes) {
    auto* threat = self<ThreatObject>(abi);
    return threat == nullptr ? ORVEX_E_INVALIDARG : answerFlag(threat->data_.fullScanRequired, yes);
}

ORVEX_RESULT componentLocation(OrvexThreatComponent* abi, uint32_t size, char* buffer,
                               uint32_t* length) {
    auto* component = self<ComponentObject>(abi);
    return component == nullptr ? ORVEX_E_INVALIDARG
                                : copyText(component->data_, size, buffer, length);
}

// ---- enumerator ----

ORVEX_RESULT enumeratorNext(OrvexEnumerator* abi, uint32_t count, void** items, uint32_t* fetched) {
    auto* list = self<Enumerator>(abi);
    // The count and output pointers are checked in next itself.
    return list == nullptr ? ORVEX_E_INVALIDARG : list->next(count, items, fetched);
}

ORVEX_RESULT enumeratorReset(OrvexEnumerator* abi) {
    auto* list = self<Enumerator>(abi);
    if (list == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    list->reset();
    return ORVEX_S_OK;
}

} // namespace

// Takes a reference through the host's own slot table, as the stream is the host's object and not
// an Object of the engine. This keeps the stream usable after the call that supplied it has
// returned; the destructor gives the reference back. A null stream is allowed and skipped in both
// places.
HostStreamRef::HostStreamRef(OrvexStream* stream) : stream_(stream) {
    if (stream_ != nullptr) {
        stream_->slots->AddRef(stream_);
    }
}

HostStreamRef::~HostStreamRef() {
    if (stream_ != nullptr) {
        stream_->slots->Release(stream_);
    }
}

// The number in a reserved name is the slot's index, counted from QueryInterface at 0, so
// GetIdentity sits at 13. The table's address also identifies the class, because implementationOf
// compares against it.
const OrvexResultSlots ResultItem::kSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ResultItem, OrvexResult),
    .IsDisinfectable = guarded<resultIsDisinfectable>,
    .GetVirusType = guarded<resultVirusType>,
    .GetVirusName = guarded<resultVirusName>,
    .GetLocationInformation = guarded<resultLocation>,
    .reserved7 = notImplemented,
    .reserved8 = notImplemented,
    .reserved9 = notImplemented,
    .IsFullScanRequired = guarded<resultFullScan>,
    .IsSingleComponent = guarded<resultSingleComponent>,
    .reserved12 = notImplemented,
    .GetIdentity = guarded<resultIdentity>,
};

// Sharing ownership of the data set keeps it alive for as long as this item exists, whatever the
// engine does with its own pointer in the meantime.
ResultItem::ResultItem(std::shared_ptr<const DataSet> data, Match match, std::string location,
                       bool disinfectable, DisinfectTarget target)
    : data_(std::move(data)), match_(match), location_(std::move(location)),
      disinfectable_(disinfectable), target_(std::move(target)) {}

// Both result ids lead to the same handle, so one slot table serves them both. No reference is
// added here; handOut does that.
void* ResultItem::interfaceFor(const OrvexGuid& iid) {
    if (isResultGuid(iid, IID_IUnknown) || isResultGuid(iid, TAVREL_IID_SKORLRESULTS) ||
        isResultGuid(iid, TAVREL_IID_SKORLRESULTS2)) {
        return &handle_.abi;
    }
    return nullptr;
}

// A buffer takes precedence over a stream. An item with neither gives the same answer as one that
// was marked as not disinfectable.
ORVEX_RESULT ResultItem::disinfect() {
    if (!disinfectable_) {
        return ORVEX_E_NOT_DISINFECTABLE;
    }
    if (target_.buffer != nullptr) {
        // Both ends are held to the buffer size. With a size of 100, a match at 90 of length 20
        // clears bytes 90 to 99; a match at 150 gives 100 for both ends and clears nothing. For
        // Truncate the end is the buffer size whatever the match length.
        const std::uint64_t start = std::min(match_.offset, target_.bufferSize);
        const std::uint64_t end = signature().disinfect == DisinfectMethod::Truncate
                                      ? target_.bufferSize
                                      : std::min(match_.offset + match_.length, target_.bufferSize);
        // A buffer keeps its size: what a truncation would cut off is cleared instead.
        std::memset(target_.buffer + start, 0, end - start);
        return ORVEX_S_OK;
    }
    if (target_.stream) {
        return disinfectStream(target_.stream->get());
    }
    return ORVEX_E_NOT_DISINFECTABLE;
}

// Truncate drops everything from the match offset on, including content behind the match; any
// other method zeroes just the match and keeps the stream's length, provided the match lies within
// it. The zeroing is done in steps, so an error part way leaves the earlier chunks overwritten.
ORVEX_RESULT ResultItem::disinfectStream(OrvexStream* stream) {
    const std::uint64_t offset = match_.offset;
    // The stream slots take a 64-bit offset as two halves: 0x100000010 becomes low 0x10 and high
    // 1.
    const auto low = static_cast<std::uint32_t>(offset);
    const auto high = static_cast<std::uint32_t>(offset >> 32);
    if (signature().disinfect == DisinfectMethod::Truncate) {
        return stream->slots->Truncate(stream, low, high);
    }
    std::uint32_t newLow = 0;
    std::uint32_t newHigh = 0;
    // WriteStream takes no offset, so the position has to be set before the first write. The new
    // position is returned in two outputs that are not read afterwards.
    ORVEX_RESULT result = stream->slots->SeekStream(stream, low, high, 0, &newLow, &newHigh);
    // Only negative results count as failure; other success codes let the work go on.
    if (result < 0) {
        return result;
    }
    // One block of zeros serves all writes and is no larger than the match needs: 10 bytes for a
    // match of 10, at most 64 KiB for a long one.
    const std::vector<std::uint8_t> zeros(
        static_cast<std::size_t>(std::min<std::uint64_t>(match_.length, kZeroChunk)), 0);
    // A match of 150,000 bytes is written as 65,536, 65,536 and 18,928. With a length of 0 nothing
    // is written and the result is ORVEX_S_OK.
    for (std::uint64_t left = match_.length; left > 0;) {
        const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kZeroChunk));
        std::uint32_t done = 0;
        // Passing the same start of zeros each time is right because chunk never exceeds the
        // vector's size: the first chunk is the largest.
        result = stream->slots->WriteStream(stream, zeros.data(), chunk, &done);
        if (result < 0) {
            return result;
        }
        // A short write is not resumed but reported as an error, even though the stream itself
        // announced success.
        if (done != chunk) {
            return ORVEX_E_STREAM_WRITE;
        }
        left -= chunk;
    }
    return ORVEX_S_OK;
}

// The reserved entries put GetName at index 7 and GetSubtype at index 9, where the ABI's callers
// look for them.
const OrvexIdentitySlots kIdentitySlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(IdentityObject, OrvexIdentity),
    .reserved3 = notImplemented,
    .reserved4 = notImplemented,
    .reserved5 = notImplemented,
    .reserved6 = notImplemented,
    .GetName = guarded<identityName>,
    .reserved8 = notImplemented,
    .GetSubtype = guarded<identitySubtype>,
};

const OrvexErrorSlots kErrorSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ErrorItem, OrvexError),
    .GetErrorCode = guarded<errorCode>,
    .GetLocationInformation = guarded<errorLocation>,
};

const OrvexJdfDetailsSlots kJdfSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(JdfItem, OrvexJdfDetails),
    .GetName = guarded<jdfName>,
    .GetType = guarded<jdfType>,
    .GetState = guarded<jdfState>,
    .GetData = guarded<jdfData>,
};

// The reserved entry at index 6 keeps the three yes/no slots at 7 to 9.
const OrvexThreatSlots kThreatSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ThreatObject, OrvexThreat),
    .GetComponents = guarded<threatComponents>,
    .GetName = guarded<threatName>,
    .GetNumber = guarded<threatNumber>,
    .reserved6 = notImplemented,
    .IsDisinfectable = guarded<threatDisinfectable>,
    .IsRebootRequired = guarded<threatReboot>,
    .IsFullScanRequired = guarded<threatFullScan>,
};

const OrvexThreatComponentSlots kComponentSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ComponentObject, OrvexThreatComponent),
    .GetLocation = guarded<componentLocation>,
};

const OrvexEnumeratorSlots Enumerator::kSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(Enumerator, OrvexEnumerator),
    .Next = guarded<enumeratorNext>,
    .reserved4 = notImplemented,
    .Reset = guarded<enumeratorReset>,
};

// iid_ is the id given at construction, so the same class can stand for enumerators of different
// item types.
void* Enumerator::interfaceFor(const OrvexGuid& iid) {
    return isResultGuid(iid, IID_IUnknown) || isResultGuid(iid, iid_) ? &handle_.abi : nullptr;
}

// fetched may be null only for a count of 1, where the result code alone says whether an item
// came. For larger counts the caller could not tell how many entries were filled.
ORVEX_RESULT Enumerator::next(std::uint32_t count, void** items, std::uint32_t* fetched) {
    if (items == nullptr || count == 0 || (fetched == nullptr && count != 1)) {
        return ORVEX_E_INVALIDARG;
    }
    std::uint32_t given = 0;
    while (given < count && position_ < items_.size()) {
        // The enumerator keeps its reference and handOut adds one for the host, which has to
        // release each item it receives. The same object can thus be given out again later.
        Object& item = *items_[position_++];
        const ORVEX_RESULT result = handOut(item, &itemIid_, &items[given]);
        if (result < 0) {
            return result;
        }
        ++given;
    }
    if (fetched != nullptr) {
        *fetched = given;
    }
    // Marks the end for callers that look at the entries. Just the first unused one is set, and
    // given < count keeps the index inside the caller's array; later entries are not touched.
    if (given < count) {
        items[given] = nullptr;
    }
    // With three items and a count of 2, the first call gives two and ORVEX_S_OK, the second one
    // and ORVEX_S_FALSE, the third none and ORVEX_S_FALSE. A caller must therefore still process
    // the items that come with ORVEX_S_FALSE.
    return given == count ? ORVEX_S_OK : ORVEX_S_FALSE;
}

} // namespace orvex
