// The process-wide list of archive option names that a data load reads out of the virus data's
// container and every engine instance then writes its archive-scanning choice to. A reload
// replaces the list under the writer lock while other instances walk it under the reader lock,
// so a walk never meets a node the reload freed.
//
// Not for: reading the names (engine_options.h) or writing the options.
// Threads: any.
#pragma once

#include <forward_list>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tavrel::enginebinding {

class ArchiveOptionList {
  public:
    void replace(std::forward_list<std::string> names);
    void clear() { replace({}); }

    // Calls `visit` with each name, newest first, until it answers false; false when it did.
    // A reload waits meanwhile.
    bool forEach(const std::function<bool(const std::string&)>& visit) const;

    // The names, newest first (a copy).
    std::vector<std::string> names() const;

  private:
    mutable std::shared_mutex lock_;
    std::forward_list<std::string> names_;
};

} // namespace tavrel::enginebinding
