// Fuzzes the disk cache file: the input becomes "nqx3_cache.dat", then the engine starts on it
// and looks up and stores fixed keys. Nothing read from the file may crash or over-read.

#include "livelookup/lib/nqx2/tests/nqx2_engine_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Each input overwrites the cache file in one temporary directory that is made once per process. A
// test engine then opens the file, and lookups run with keys copied from the input's leading
// entries, then with sixteen computed keys, each of which is also stored. An input whose file or
// engine cannot be set up ends early with 0. The engine is stopped before the return, because the
// next input reuses the same path.
const std::string& fuzz_directory() {
    static const std::string directory = [] {
        char pattern[] = "/tmp/nqx2-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            std::abort();
        }
        return std::string(made);
    }();
    return directory;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool clock_installed = [] {
        Nqx2FakeClock::install(1'800'000'000);
        return true;
    }();
    (void)clock_installed;
    const std::string path = fuzz_directory() + "/nqx3_cache.dat";
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return 0;
    }
    const ssize_t written = write(fd, data, size);
    close(fd);
    if (written != static_cast<ssize_t>(size)) {
        return 0;
    }
    Nqx2EngineOptions options;
    // Room for 128 entries of 36 bytes, whatever the length of the input.
    options.disk_size = NQX2_CACHE_HEADER_SIZE + 36 * 128;
    options.directory = fuzz_directory();
    Nqx2TestEngine engine;
    if (engine.start(options) != NQX2_OK) {
        return 0;
    }
    const std::uint32_t now = 1'800'000'000;
    // Keys named by the file's own first entries, so that fuzzed chains are really walked.
    for (std::size_t offset = NQX2_CACHE_HEADER_SIZE; offset + 8 <= size && offset < 12 + 36 * 16;
         offset += 36) {
        NQX2_KEY key;
        std::memcpy(key.word, data + offset, 8);
        // The largest capacity is the whole of text, so a larger one here needs a larger buffer.
        for (const std::uint32_t capacity : {1u, 21u, 65u, 200u}) {
            char text[200];
            NQX2_CACHE_LOOKUP lookup{key, text, capacity, now, NQX2_CACHE_FLAG_GRACE, 0, 0, 0};
            nqx2_internal_cache_get(&lookup);
        }
    }
    const std::uint32_t capacities[] = {1, 20, 21, 65, 200};
    for (std::uint32_t key_index = 0; key_index < 16; ++key_index) {
        const NQX2_KEY key{{key_index * 0x9E3779B9u, key_index * 8}};
        for (const std::uint32_t capacity : capacities) {
            char text[200];
            NQX2_CACHE_LOOKUP lookup{key, text, capacity, now, NQX2_CACHE_FLAG_GRACE, 0, 0, 0};
            nqx2_internal_cache_get(&lookup);
        }
        // Lengths run from 0 to 60 in steps of 4, so the first store is an empty answer and the
        // later ones need several parts.
        const std::string answer(key_index * 4, 'w');
        nqx2_internal_cache_put(&key, now + 600, now, answer.data(),
                                static_cast<std::uint32_t>(answer.size()));
    }
    engine.stop();
    return 0;
}
