/*
 * Keeps the single lister in a function-local static and holds one mutex across both the null
 * check and the forwarded call, so a removal on another thread cannot slip in between them.
 */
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

vg_jdf_state& jdfState() {
    static vg_jdf_state jdf;
    return jdf;
}

} // namespace

void AddJDFLister() {
    std::lock_guard lock(jdfState().mutex);
    // A repeated call keeps the existing lister and whatever it has collected.
    if (!jdfState().lister) {
        jdfState().lister = scankit::KVQJDFLister::create();
    }
}

void RemoveJDFLister() {
    std::lock_guard lock(jdfState().mutex);
    jdfState().lister.reset();
}

void ClearJDFLister() {
    std::lock_guard lock(jdfState().mutex);
    if (jdfState().lister) {
        jdfState().lister->clear();
    }
}

void InsertJDF(std::string_view fileName, std::uint32_t type) {
    std::lock_guard lock(jdfState().mutex);
    if (jdfState().lister) {
        jdfState().lister->addJDF(fileName, type);
    }
}

std::optional<std::string> ListJDF() {
    std::lock_guard lock(jdfState().mutex);
    // No lister gives nullopt, which a caller can tell apart from a listing that is merely empty.
    if (!jdfState().lister) {
        return std::nullopt;
    }
    return jdfState().lister->getSortedJDFListing();
}

} // namespace tavrel::onaccess
