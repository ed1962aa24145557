// CreateQuorbeler and CreateQuorbelArchList: a virus-data container opened by the host through
// its own file callbacks, and the list of archive types it names in its "archinfo" section.

#include "outside/orvex/engine/data_format.h"
#include "outside/orvex/engine/file_reading.h"
#include "outside/orvex/engine/object.h"

#include <cstring>
#include <string>
#include <vector>

namespace orvex {

namespace {

// Limit in bytes (1,048,576) handed to readWholeFile; a TooLarge answer is reported to the host as
// ORVEX_E_DATA_CORRUPT.
constexpr std::size_t kLargestContainer = 1024 * 1024;
// Being a string_view, it makes the comparison with the caller's section go by characters, not by
// pointer, and with regard to case.
constexpr std::string_view kArchiveSection = "archinfo";

bool isQuorbelerGuid(const OrvexGuid* a, const OrvexGuid& b) {
    return orvex_guid_equal(a, &b) != 0;
}

// next is the index of the entry to give out next and runs from 0 up to types.size(). No slot
// moves it back, so a second walk takes a new list.
struct ArchiveTypeCursor {
    std::vector<ArchiveTypeEntry> types;
    std::size_t next = 0;
};

// Declared ahead of their definitions because the object types below take a table's address as
// template argument, while the tables name slot functions that in turn need those object types.
extern const QuorbelerSlots kQuorbelerSlots;
extern const QuorbArchListSlots kArchListSlots;
extern const QuorbArchInfoSlots kArchInfoSlots;

using QuorbelerObject = ValueObject<Object, Quorbeler, ContainerInfo, &kQuorbelerSlots>;
using ArchListObject = ValueObject<Object, QuorbArchList, ArchiveTypeCursor, &kArchListSlots>;
// The option name of one archive type.
using ArchInfoObject = ValueObject<Object, QuorbArchInfo, std::string, &kArchInfoSlots>;

// Reports the total, not what is left to fetch. The answer is capped at 16 bits: 70,000 types
// would be reported as 65,535, though nextArchiveType would still walk through all of them.
ORVEX_RESULT archiveTypeCount(QuorbArchList* abi, uint16_t* count) {
    auto* list = implementationOf<ArchListObject>(abi);
    if (list == nullptr || count == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *count = static_cast<uint16_t>(std::min<std::size_t>(list->data_.types.size(), UINT16_MAX));
    return ORVEX_S_OK;
}

ORVEX_RESULT nextArchiveType(QuorbArchList* abi, const OrvexGuid* iid, void** entry) {
    auto* list = implementationOf<ArchListObject>(abi);
    if (list == nullptr || iid == nullptr || entry == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *entry = nullptr;
    if (!isQuorbelerGuid(iid, IID_IQuorbArchInfo)) {
        return ORVEX_E_NOINTERFACE;
    }
    // The end of the list is a success code with a null *entry, so callers have to tell it apart
    // from ORVEX_S_OK.
    if (list->data_.next >= list->data_.types.size()) {
        return ORVEX_S_FALSE;
    }
    // The entry gets its own copy of the name and so stays usable after the list is released.
    auto info = makeObject<ArchInfoObject>(IID_IQuorbArchInfo,
                                           list->data_.types[list->data_.next++].optionName);
    // The count goes from 1 to 2 here and back to 1 when info leaves scope, which leaves the host
    // as sole owner.
    return handOut(*info, iid, entry);
}

// This slot has no length output, so the size cannot be asked for with a null buffer. A caller
// learns only through ORVEX_E_BUFFER_TOO_SMALL that its buffer is short.
ORVEX_RESULT optionName(QuorbArchInfo* abi, char* buffer, uint32_t size) {
    auto* info = implementationOf<ArchInfoObject>(abi);
    if (info == nullptr || buffer == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    return copyText(info->data_, size, buffer, nullptr);
}

// The container offers nothing beyond the three basic slots; its use is to be passed back to
// CreateQuorbelArchList.
const QuorbelerSlots kQuorbelerSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(QuorbelerObject, Quorbeler),
};

// The reserved entries hold their places, so that the named slots keep their positions and a call
// to a reserved one gets an answer.
const QuorbArchListSlots kArchListSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ArchListObject, QuorbArchList),
    .reserved3 = notImplemented,
    .reserved4 = notImplemented,
    .GetArchiveTypeCount = guarded<archiveTypeCount>,
    .GetNextArchiveType = guarded<nextArchiveType>,
};

const QuorbArchInfoSlots kArchInfoSlots = {
    ORVEX_UNKNOWN_SLOT_VALUES(ArchInfoObject, QuorbArchInfo),
    .reserved3 = notImplemented,
    .GetOptionName = guarded<optionName>,
};

// The paths to try, in order: folder + name + each extension, or folder + name alone.
std::vector<std::string> candidatePaths(const char* folder, const char* name,
                                        const QuorbelerOptions& options) {
    // The parts are joined as they stand, without a separator, so the folder must bring its own:
    // "data/" and "main" give "data/main".
    const std::string base = std::string(folder == nullptr ? "" : folder) + name;
    std::vector<std::string> paths;
    for (const char* extension : options.extensions) {
        // Null entries are skipped wherever they stand. An empty extension counts as a real one
        // and yields the bare name.
        if (extension != nullptr) {
            paths.push_back(base + extension);
        }
    }
    if (paths.empty()) {
        paths.push_back(base);
    }
    return paths;
}

} // namespace

} // namespace orvex

namespace orvex {
namespace {

// Settles on the first candidate that exists. Only a missing file moves the search on; one that is
// unreadable, too large or malformed ends it with an error, so a damaged file is not masked by a
// later candidate.
ORVEX_RESULT createQuorbeler(void** container, const OrvexGuid* iid, const char* folder,
                             const char* name, const QuorbelerOptions* options,
                             const QuorbelerCallbacks* callbacks) {
    if (container == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *container = nullptr;
    // lseek is the one callback that may be null. The tag is compared before any other field of
    // the options is used.
    if (iid == nullptr || name == nullptr || options == nullptr || callbacks == nullptr ||
        callbacks->open == nullptr || callbacks->read == nullptr || callbacks->close == nullptr ||
        options->tag != ORVEX_QUORBELER_OPTIONS_TAG) {
        return ORVEX_E_INVALIDARG;
    }
    if (!isQuorbelerGuid(iid, IID_IQuorbeler)) {
        return ORVEX_E_NOINTERFACE;
    }
    // Filled by position, so the order has to match the members of FileCalls: open, read, close,
    // lseek.
    const FileCalls calls{callbacks->open, callbacks->read, callbacks->close, callbacks->lseek};
    for (const std::string& path : candidatePaths(folder, name, *options)) {
        std::string text;
        const ReadStatus status = readWholeFile(calls, path, kLargestContainer, &text);
        if (status == ReadStatus::Missing) {
            continue;
        }
        if (status != ReadStatus::Ok) {
            return status == ReadStatus::TooLarge ? ORVEX_E_DATA_CORRUPT
                                                  : ORVEX_E_MAIN_DATA_MISSING;
        }
        auto info = parseContainer(text, nullptr);
        if (!info) {
            return ORVEX_E_DATA_CORRUPT;
        }
        auto object = makeObject<QuorbelerObject>(IID_IQuorbeler, std::move(*info));
        // The local reference ends with this scope; the one added here keeps the container alive
        // for the host.
        return handOut(*object, iid, container);
    }
    return ORVEX_E_MAIN_DATA_MISSING;
}

ORVEX_RESULT createQuorbelArchList(void** list, const OrvexGuid* iid, void* container,
                                   const char* section) {
    if (list == nullptr || iid == nullptr || container == nullptr || section == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    *list = nullptr;
    if (!isQuorbelerGuid(iid, IID_IQuorbArchList)) {
        return ORVEX_E_NOINTERFACE;
    }
    // Compares the slot table behind the pointer with the container's own, so another of the
    // engine's objects, such as an archive list, is refused. The pointer must still lead to
    // readable memory, since that table address is read from it.
    auto* opened = implementationOf<QuorbelerObject>(static_cast<Quorbeler*>(container));
    if (opened == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    if (section != kArchiveSection) {
        return ORVEX_E_SECTION_NOT_FOUND;
    }
    // The types are copied and the cursor starts at 0, so each list advances on its own and may
    // outlive the container.
    auto types = makeObject<ArchListObject>(IID_IQuorbArchList,
                                            ArchiveTypeCursor{opened->data_.archiveTypes, 0});
    return handOut(*types, iid, list);
}

} // namespace
} // namespace orvex

// Building paths and parsing allocate memory, and a C caller cannot take an exception, so the work
// runs inside the barrier.
extern "C" ORVEX_RESULT CreateQuorbeler(void** container, const OrvexGuid* iid, const char* folder,
                                        const char* name, const QuorbelerOptions* options,
                                        const QuorbelerCallbacks* callbacks) {
    return orvex::withBarrier(
        [&] { return orvex::createQuorbeler(container, iid, folder, name, options, callbacks); });
}

extern "C" ORVEX_RESULT CreateQuorbelArchList(void** list, const OrvexGuid* iid, void* container,
                                              const char* section) {
    return orvex::withBarrier(
        [&] { return orvex::createQuorbelArchList(list, iid, container, section); });
}
