// An owner of the engine that takes its URL and IP lookups, starting every one or none, and asks
// for nothing else: the answers, where any, are the caller's to give. Test, fuzz and benchmark
// code only.
#pragma once

#include "web/engine/engine.h"

namespace enginetest {

class LookupsOnlyOwner final : public ZTK::EngineCallbacks {
  public:
    static constexpr unsigned kRequests =
        ZTK::kEngineRequestURLLookup | ZTK::kEngineRequestIPLookup;

    explicit LookupsOnlyOwner(bool started) : started_(started) {}

    bool nqxUrlLookup(std::uint32_t, const char*, bool) override { return started_; }
    bool nqxIPLookup(std::uint32_t, const char*) override { return started_; }
    bool scanContent(std::uint32_t, const char*, std::uint64_t, const char*) override {
        return false;
    }
    bool didBlock(const ScanResults&, const char*, const char*) override { return false; }
    std::size_t translate(char*, std::size_t, const char*, const char*) override { return 0; }

  private:
    bool started_;
};

} // namespace enginetest
