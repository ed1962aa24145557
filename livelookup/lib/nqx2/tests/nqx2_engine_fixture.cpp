/*
 * Gives tests a settable wall clock and a running engine. The clock swaps the mock_gettimeofday
 * pointer for a function that reads one shared atomic value. Starting an engine registers the
 * attribute classes, applies the settings through the attribute calls, and then hands over an
 * arena that the test engine object owns. The clock, the saved pointer and the service table are
 * shared by the whole process.
 */
#include "livelookup/lib/nqx2/tests/nqx2_engine_fixture.h"

#include "livelookup/lib/nqx2/nqx2_platform_linux.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"

#include <atomic>

namespace {

// Seconds sit in the high 32 bits and microseconds in the low 32, so one atomic load gives a
// matching pair even while another thread sets the time.
std::atomic<std::uint64_t> fake_now{0};
int (*saved_gettimeofday)(timeval*, void*) = nullptr;

int fake_gettimeofday(timeval* now, void*) {
    const std::uint64_t value = fake_now.load();
    now->tv_sec = static_cast<time_t>(value >> 32);
    now->tv_usec = static_cast<suseconds_t>(value & 0xFFFFFFFFu);
    return 0;
}

constexpr std::uint32_t SERVICE_ATTRIBUTE_COUNT = 15;
constexpr std::uint32_t DIRECTORY_MAXIMUM = 1024;
NQX2_ATTRIBUTE_ENTRY service_table[SERVICE_ATTRIBUTE_COUNT];
char service_string_space[DIRECTORY_MAXIMUM];

} // namespace

void Nqx2FakeClock::install(std::uint32_t seconds, std::uint32_t microseconds) {
    // Only the first install saves the pointer. Saving again could record the fake itself, and
    // restore would then leave it in place.
    if (saved_gettimeofday == nullptr) {
        saved_gettimeofday = mock_gettimeofday;
    }
    set(seconds, microseconds);
    mock_gettimeofday = fake_gettimeofday;
}

void Nqx2FakeClock::set(std::uint32_t seconds, std::uint32_t microseconds) {
    fake_now = (std::uint64_t{seconds} << 32) | microseconds;
}

void Nqx2FakeClock::restore() {
    if (saved_gettimeofday != nullptr) {
        mock_gettimeofday = saved_gettimeofday;
    }
}

void nqx2_test_register_service_class() {
    for (std::uint32_t index = 0; index < SERVICE_ATTRIBUTE_COUNT; ++index) {
        service_table[index] = NQX2_ATTRIBUTE_ENTRY{};
        service_table[index].flags = NQX2_FLAG_NUMBER;
        service_table[index].access = NQX2_ACCESS_ANY_TIME;
        service_table[index].name = "NQX3_TEST_ATTRIBUTE";
        service_table[index].has_default = 1;
    }
    // Index 14, the last of the 15 entries, becomes the only text attribute, so the string space
    // needs just its 1024 bytes.
    NQX2_ATTRIBUTE_ENTRY& directory = service_table[14];
    directory.flags = NQX2_FLAG_STRING;
    directory.maximum_length = DIRECTORY_MAXIMUM;
    directory.name = "NQX3_ENUM_ATTRIBUTE_STR_CONFIG_APP_DATA_DIRECTORY";
    directory.has_default = 0;
    nqx2_initialize_attribute_class(1, service_table, SERVICE_ATTRIBUTE_COUNT, service_string_space,
                                    sizeof service_string_space, 0);
}

std::uint32_t nqx2_test_set_u32(std::uint32_t id, std::uint32_t value) {
    NQX2_ATTRIBUTE_RECORD record{id, &value, 4, 0, nullptr};
    return nqx2_set_attribute(&record);
}

std::uint32_t nqx2_test_set_text(std::uint32_t id, const std::string& text) {
    NQX2_ATTRIBUTE_RECORD record{id, const_cast<char*>(text.data()),
                                 static_cast<std::uint32_t>(text.size()), 0, nullptr};
    return nqx2_set_attribute(&record);
}

std::uint32_t nqx2_test_get_u32(std::uint32_t id) {
    std::uint32_t value = 0xDEADBEEF;
    NQX2_ATTRIBUTE_RECORD record{id, &value, 4, 0, nullptr};
    return nqx2_get_attribute(&record) == NQX2_OK ? value : 0xDEADBEEF;
}

std::string nqx2_test_get_text(std::uint32_t id) {
    char text[1100];
    NQX2_ATTRIBUTE_RECORD record{id, text, sizeof text, 0, nullptr};
    if (nqx2_get_attribute(&record) != NQX2_OK) {
        return "<error>";
    }
    return std::string(text, record.value_length);
}

std::uint32_t Nqx2TestEngine::start(const Nqx2EngineOptions& options) {
    // A running engine must be shut down before its arena is reassigned below.
    stop();
    nqx2_initialize_attributes();
    nqx2_test_register_service_class();
    const struct {
        std::uint32_t id;
        std::string text;
    } texts[] = {
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, "hkb1Unknown-kvqmac"},
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST, options.server_list},
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_CACHE_TTL_LIST, options.ttl_list},
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, "lookup.example"},
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_1, "127.0.0.53"},
    };
    for (const auto& text : texts) {
        // The first refused setting ends the start before any memory is handed over, and started_
        // stays false.
        if (const std::uint32_t result = nqx2_test_set_text(text.id, text.text);
            result != NQX2_OK) {
            return result;
        }
    }
    if (!options.directory.empty()) {
        nqx2_test_set_text(NQX2_ATTRIBUTE_APP_DATA_DIRECTORY, options.directory);
    }
    nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS, options.request_contexts);
    nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_SIZE_ON_DISK, options.disk_size);
    nqx2_initialize_oem_optional(options.platform_table ? nqx2_oem_get_oem_optional() : nullptr);
    const std::uint64_t size =
        nqx2_get_memory_size(options.request_contexts, options.cache_entries);
    // 64-bit words keep the arena aligned to 8 bytes. The count is rounded up, so 100 bytes would
    // take 13 words.
    arena_.assign((size + 7) / 8, 0);
    const std::uint32_t result = nqx2_initialize_memory(arena_.data(), size);
    started_ = result == NQX2_OK;
    return result;
}

void Nqx2TestEngine::stop() {
    // The flag lets start, a test's TearDown and the destructor each call this without a second
    // shutdown.
    if (started_) {
        nqx2_shutdown();
        started_ = false;
    }
}
