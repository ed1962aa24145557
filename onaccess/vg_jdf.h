// The process-wide virus-data lister (the scan kit's KVQJDFLister) behind the five wrappers the
// daemon calls: created once at start, filled and listed by the version notice, released at
// stop. Every wrapper but AddJDFLister does nothing (or answers nothing) without a lister.
// Not for: the listing's text (the scan kit builds it).
// Threads: any thread; the wrappers serialise on one mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::onaccess {

void AddJDFLister();
void RemoveJDFLister();
void ClearJDFLister();
void InsertJDF(std::string_view fileName, std::uint32_t type);
std::optional<std::string> ListJDF();

} // namespace tavrel::onaccess
