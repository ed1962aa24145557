/*
 * Writes single engine options and collects archive option names from a virus-data container. For
 * the names, archiveOptionsOfContainer splits the path, openContainer opens the container through
 * file callbacks, and readArchiveList walks the list object made from it; objects are released in
 * reverse order of creation. Failures go to the reporter and do not end in an error code, so an
 * empty result may mean no names or a failed open. That reporter is called unchecked and must be
 * set, while setConfigValue accepts an empty one.
 */
#include "enginehost/binding/engine_options.h"

#include "enginehost/binding/engine_instance.h"
#include "outside/orvex/orvex_host.h"

#include <cstring>
#include <unistd.h>

namespace tavrel::enginebinding {
namespace {

void* openContainer(const char* folder, const char* file) {
    const QuorbelerCallbacks callbacks{VENG_open, VENG_read, lseekWidened, VENG_close};
    QuorbelerOptions options{ORVEX_QUORBELER_OPTIONS_TAG, {".vdb", ".v"}};
    void* container = nullptr;
    if (CreateQuorbeler(&container, &IID_IQuorbeler, folder, file, &options, &callbacks) >= 0 &&
        container != nullptr) {
        return container;
    }
    // The second try passes no extensions, and the pointer is cleared again so that nothing left
    // by the first try is taken for a container.
    options.extensions[0] = options.extensions[1] = nullptr;
    container = nullptr;
    if (CreateQuorbeler(&container, &IID_IQuorbeler, folder, file, &options, &callbacks) < 0) {
        return nullptr;
    }
    return container;
}

void readArchiveList(QuorbArchList* list, std::forward_list<std::string>& names,
                     const std::function<void(const char*)>& reportFailure) {
    std::uint16_t count = 0;
    if (list->slots->GetArchiveTypeCount(list, &count) < 0) {
        reportFailure("vg_orvex_reset: GetArchiveTypeCount failed");
        return;
    }
    // GetNextArchiveType advances by itself and `i` only bounds the calls. A failing entry is
    // reported and skipped, and the rest are still read.
    for (std::uint16_t i = 0; i < count; ++i) {
        void* entryObject = nullptr;
        if (list->slots->GetNextArchiveType(list, &IID_IQuorbArchInfo, &entryObject) < 0 ||
            entryObject == nullptr) {
            reportFailure("vg_orvex_reset: GetNextArchiveType failed");
            continue;
        }
        auto* entry = static_cast<QuorbArchInfo*>(entryObject);
        char name[32] = {};
        if (entry->slots->GetOptionName(entry, name, sizeof name) < 0) {
            reportFailure("vg_orvex_reset: GetOptionName failed");
        } else {
            name[sizeof name - 1] = '\0';
            // Adding at the front reverses the order: entries read as A, B, C are kept as C, B, A.
            names.emplace_front(name);
        }
        release(entry);
    }
}

} // namespace

std::int64_t lseekWidened(int descriptor, std::int32_t offset, int origin) {
    // The offset is signed, so widening keeps a backward seek intact: -16 stays -16 in off_t.
    return ::lseek(descriptor, static_cast<off_t>(offset), origin);
}

ORVEX_RESULT setConfigValue(OrvexEngine* engine, const char* name, std::uint32_t type,
                            const char* value, const std::function<void(ConfigValueStep)>& report) {
    char current[4] = {};
    std::uint32_t length = 0;
    const ORVEX_RESULT read =
        engine->slots->GetConfigValue(engine, name, type, sizeof current, current, &length);
    // The comparison covers at most the buffer's four characters and ends at a terminator: a held
    // "1" against a wanted "1" returns here, against "0" it goes on to the write.
    if (read >= 0 && std::strncmp(current, value, sizeof current) == 0) {
        if (report) {
            report(ConfigValueStep::Unchanged);
        }
        return ORVEX_S_OK;
    }
    if (report) {
        report(read < 0 ? ConfigValueStep::ReadFailed : ConfigValueStep::Writing);
    }
    return engine->slots->SetConfigValue(engine, name, type, value);
}

std::forward_list<std::string>
archiveOptionsOfContainer(const std::string& containerPath,
                          const std::function<void(const char*)>& reportFailure) {
    std::forward_list<std::string> names;
    // "/data/base.vdb" becomes folder "/data/" and file "base"; a bare "base.vdb" gives a null
    // folder. The dot is looked for in the file part alone, so one in a folder name cuts nothing,
    // and only the last extension goes: "a.b.vdb" becomes "a.b".
    const std::size_t slash = containerPath.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : containerPath.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? containerPath : containerPath.substr(slash + 1);
    if (const std::size_t dot = file.rfind('.'); dot != std::string::npos) {
        file.erase(dot);
    }
    void* container =
        openContainer(slash == std::string::npos ? nullptr : folder.c_str(), file.c_str());
    if (container == nullptr) {
        reportFailure("vg_orvex_reset: CreateQuorbeler failed");
        return names;
    }
    void* listObject = nullptr;
    if (CreateQuorbelArchList(&listObject, &IID_IQuorbArchList, container, "archinfo") < 0 ||
        listObject == nullptr) {
        reportFailure("vg_orvex_reset: CreateQuorbelArchList failed");
    } else {
        auto* list = static_cast<QuorbArchList*>(listObject);
        readArchiveList(list, names, reportFailure);
        release(list);
    }
    // Released after the list that was created from it, on the failing path too.
    release(static_cast<Quorbeler*>(container));
    return names;
}

} // namespace tavrel::enginebinding
