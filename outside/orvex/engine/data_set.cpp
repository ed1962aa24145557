#include "outside/orvex/engine/data_set.h"

#include <mutex>
#include <shared_mutex>

namespace orvex {

namespace {

// Readers copy the pointer under the shared lock and scan without it; a reload holds the lock
// exclusively only for the swap.
std::shared_mutex dataLock;
std::shared_ptr<const DataSet> dataInForce;

} // namespace

const std::string* DataSet::archiveOption(std::string_view type) const {
    for (const ArchiveTypeEntry& entry : archiveTypes) {
        if (entry.type == type) {
            return &entry.optionName;
        }
    }
    return nullptr;
}

std::shared_ptr<const DataSet> currentDataSet() {
    std::shared_lock lock(dataLock);
    return dataInForce;
}

void replaceDataSet(std::shared_ptr<const DataSet> data) {
    std::unique_lock lock(dataLock);
    dataInForce.swap(data);
    // The old data set is released after the lock, by the last scan still using it.
    lock.unlock();
}

} // namespace orvex
