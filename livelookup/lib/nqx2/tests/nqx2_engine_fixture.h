// Test helpers of the protocol engine: a fake wall clock behind mock_gettimeofday, a stand-in
// for the lookup service's attribute class (its application data directory), and an engine
// started through its own calls with the settings a test names. No test framework here, so
// the fuzzer shares it.
#pragma once

#include "livelookup/lib/nqx2/nqx2_internal.h"

#include <cstdint>
#include <string>
#include <vector>

// The wall clock the engine reads while installed.
struct Nqx2FakeClock {
    static void install(std::uint32_t seconds, std::uint32_t microseconds = 0);
    static void set(std::uint32_t seconds, std::uint32_t microseconds = 0);
    static void restore();
};

struct Nqx2EngineOptions {
    std::uint32_t request_contexts = 16;
    std::uint32_t cache_entries = 64;
    std::string server_list = "00";
    std::string ttl_list =
        "40258402584A8C040258402584025840258402584025840258402584025840258402584025840258";
    std::uint32_t disk_size = 0;
    std::string directory; // application data directory; empty: none set
    bool platform_table = true;
};

class Nqx2TestEngine {
  public:
    // Registers class 0 and the stand-in class 1, applies the options, initialises memory.
    std::uint32_t start(const Nqx2EngineOptions& options);
    void stop();
    ~Nqx2TestEngine() { stop(); }

  private:
    std::vector<std::uint64_t> arena_;
    bool started_ = false;
};

// Attribute helpers through the public calls.
std::uint32_t nqx2_test_set_u32(std::uint32_t id, std::uint32_t value);
std::uint32_t nqx2_test_set_text(std::uint32_t id, const std::string& text);
std::uint32_t nqx2_test_get_u32(std::uint32_t id);
std::string nqx2_test_get_text(std::uint32_t id);
// Registers the stand-in for the lookup service's class 1.
void nqx2_test_register_service_class();
