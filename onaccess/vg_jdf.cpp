#include "onaccess/vg_jdf.h"

#include "outside/scankit/jdf_lister.h"

#include <memory>
#include <mutex>

namespace tavrel::onaccess {
namespace {

struct vg_jdf_state {
    std::mutex mutex; // guards lister; the kit's lister is for one thread at a time
    std::shared_ptr<scankit::KVQJDFLister> lister;
};

vg_jdf_state& state() {
    static vg_jdf_state jdf;
    return jdf;
}

} // namespace

void AddJDFLister() {
    std::lock_guard lock(state().mutex);
    if (!state().lister) {
        state().lister = scankit::KVQJDFLister::create();
    }
}

void RemoveJDFLister() {
    std::lock_guard lock(state().mutex);
    state().lister.reset();
}

void ClearJDFLister() {
    std::lock_guard lock(state().mutex);
    if (state().lister) {
        state().lister->clear();
    }
}

void InsertJDF(std::string_view fileName, std::uint32_t type) {
    std::lock_guard lock(state().mutex);
    if (state().lister) {
        state().lister->addJDF(fileName, type);
    }
}

std::optional<std::string> ListJDF() {
    std::lock_guard lock(state().mutex);
    if (!state().lister) {
        return std::nullopt;
    }
    return state().lister->getSortedJDFListing();
}

} // namespace tavrel::onaccess
