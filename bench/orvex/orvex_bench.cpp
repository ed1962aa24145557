// The engine's throughput, run by hand, each figure beside its floor from the same run: OpenSSL
// SHA-256 on one thread over the same bytes, read the same way. With 10,000 hash and 1,000
// pattern signatures loaded: a stream scan of a 100 MB file of random bytes against reading and
// hashing the file; a buffer scan of the same 100 MB in memory against hashing it in memory (the
// byte loop alone); the stream scan when a hash signature names the file's size, so the engine
// must hash all of it; a scan of 10,000 small files against opening, reading and hashing each;
// and the memory the loaded data takes. The engine's aim is at least 0.8 of each floor.
//
// Run it unpinned and pinned to one processor (taskset -c 0): the ratios should hold in both.
//
// A runner of its own rather than Google Benchmark: the one-off set-up (a 100 MB file, 10,000
// files) does not fit its repeat loop. Arguments are ignored.
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/orvex/orvex_abi.h"
#include "outside/orvex/testhost/engine_creation.h"
#include "outside/orvex/testhost/host_objects.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Decimal megabytes: 100,000,000 bytes. scanBuffer passes this size as a 32-bit count and main
// fills its buffer with a single read call, so a larger value has to stay within both limits.
constexpr std::size_t kLargeFileSize = 100u * 1000 * 1000;
constexpr int kHashSignatures = 10000;
constexpr int kPatternSignatures = 1000;
constexpr int kSmallFiles = 10000;
// Each timed piece of work runs this many times and the fastest run is the one reported.
constexpr int kRepeats = 3;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The second field of statm is the resident size in pages. With 4096-byte pages the factor is 4,
// so 25,600 resident pages give 102,400 KiB. If the file cannot be read, the result stays 0.
long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Takes one draw from the generator for each byte and keeps its low 8 bits. The generator comes by
// reference, so successive calls carry on the sequence and give different strings.
std::string hexOf(std::mt19937_64& random, std::size_t bytes) {
    std::string raw(bytes, '\0');
    for (char& c : raw) {
        c = static_cast<char>(random() & 0xff);
    }
    return orvex::dataset::hex(raw);
}

// The seed is fixed, so repeated runs load the same signatures. A non-zero extraHashedSize adds
// one hash signature, whose draws also shift the sequence for the patterns after it: the two data
// sets main writes share their hash signatures but not their patterns.
orvex::dataset::Description benchmarkData(std::uint64_t extraHashedSize) {
    std::mt19937_64 random(42);
    orvex::dataset::DataFile hashes{"hashes.jdf", "", "", {}};
    for (int i = 0; i < kHashSignatures; ++i) {
        hashes.signatures.push_back("threat|Bench.Hash." + std::to_string(i) +
                                    "|sha256:" + std::to_string(1000 + random() % 5'000'000) + ":" +
                                    hexOf(random, 32) + "|");
    }
    // Zero stands for no extra signature.
    if (extraHashedSize != 0) {
        // The digest is random, so the size matches the large file but the content does not: the
        // engine has to hash the file to find that out, and no threat is expected from it.
        hashes.signatures.push_back(
            "threat|Bench.Hash.Sized|sha256:" + std::to_string(extraHashedSize) + ":" +
            hexOf(random, 32) + "|");
    }
    orvex::dataset::DataFile patterns{"patterns.jdf", "", "", {}};
    for (int i = 0; i < kPatternSignatures; ++i) {
        // 6 fixed bytes, a wildcard, 9 more fixed bytes.
        patterns.signatures.push_back("threat|Bench.Pattern." + std::to_string(i) + "|pattern:" +
                                      hexOf(random, 6) + "??" + hexOf(random, 9) + "|");
    }
    orvex::dataset::Description description;
    // The test-file signature comes on top of the two counts that main prints.
    description.files = {
        hashes, patterns, {"testfile.jdf", "", "", {orvex::dataset::standardTestFileSignature()}}};
    return description;
}

// Opens the file anew for each call, so the engine's time includes the open and close just as
// hashFile's does. A file that cannot be opened returns an error code without reaching the engine.
ORVEX_RESULT scanFile(OrvexEngine* engine, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return ORVEX_E_ACCESS;
    }
    orvex::testhost::FileStream stream(fd);
    // Starting from null lets the check below tell whether the engine handed out an enumerator.
    // One that was handed out must be released here, since the small-file pass alone makes 30,000
    // of these calls.
    void* results = nullptr;
    const ORVEX_RESULT result =
        engine->slots->ScanStream(engine, "", &TAVREL_IID_ORVEXSTREAM2, stream.abi(),
                                  &TAVREL_IID_ENUM_SKORLRESULTS2, &results);
    if (results != nullptr) {
        static_cast<OrvexEnumerator*>(results)->slots->Release(
            static_cast<OrvexEnumerator*>(results));
    }
    ::close(fd);
    return result;
}

// Fills a block of 131,072 words (1 MiB) again for each write, so the content does not repeat from
// block to block. The same seed and size give the same file; a size of 0 leaves an empty one.
void writeRandomFile(const std::string& path, std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t written = 0; written < size;) {
        for (auto& word : block) {
            word = random();
        }
        // The last chunk is cut to what remains. For 100,000,000 bytes that is 95 full blocks and
        // then 385,280 bytes.
        const std::size_t chunk = std::min(size - written, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(chunk));
        written += chunk;
    }
}

// The floor: OpenSSL SHA-256 over bytes, on this thread.
class Sha256Floor {
  public:
    // One context serves every hash this object makes; EVP_DigestInit_ex starts it afresh each
    // time, also after a hash that stopped halfway.
    Sha256Floor() : context_(EVP_MD_CTX_new()) {}
    ~Sha256Floor() { EVP_MD_CTX_free(context_); }
    // Copying is off because two copies would free the same context.
    Sha256Floor(const Sha256Floor&) = delete;
    Sha256Floor& operator=(const Sha256Floor&) = delete;

    // The digest is thrown away, as only the time matters. The chain stops at the first OpenSSL
    // call that fails.
    bool hashMemory(const std::uint8_t* data, std::size_t size) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        return EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1 &&
               EVP_DigestUpdate(context_, data, size) == 1 &&
               EVP_DigestFinal_ex(context_, digest, &length) == 1;
    }

    // Opens, reads in the engine's read size and hashes the file.
    bool hashFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            return false;
        }
        bool ok = EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
        while (ok) {
            const ssize_t count = ::read(fd, buffer_.data(), buffer_.size());
            // A count of 0 is the end of the file and leaves ok true; a negative count is a read
            // error and makes the result false. A small file of at most 16,895 bytes normally
            // takes two reads, one for its data and one that finds the end.
            if (count <= 0) {
                ok = count == 0;
                break;
            }
            ok = EVP_DigestUpdate(context_, buffer_.data(), static_cast<std::size_t>(count)) == 1;
        }
        ::close(fd);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        return ok && EVP_DigestFinal_ex(context_, digest, &length) == 1;
    }

  private:
    EVP_MD_CTX* context_;
    // Kept as a member so that allocating and zeroing 256 KiB is not charged to each file in the
    // small-file floor.
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(256 * 1024);
};

// Takes the minimum, not the mean, because other load on the machine can only make a run slower.
// The -1 means no run has finished yet, so the first time is always taken.
template <class Work> double bestSeconds(Work work) {
    double best = -1;
    for (int i = 0; i < kRepeats; ++i) {
        const auto start = Clock::now();
        work();
        const double seconds = secondsSince(start);
        best = best < 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

// The engine takes the length as 32 bits, so the vector must be smaller than 4 GiB or the cast
// would cut its size.
ORVEX_RESULT scanBuffer(OrvexEngine* engine, std::vector<std::uint8_t>& bytes) {
    void* results = nullptr;
    const ORVEX_RESULT result =
        engine->slots->ScanBuffer(engine, "", static_cast<std::uint32_t>(bytes.size()),
                                  bytes.data(), &TAVREL_IID_ENUM_SKORLRESULTS2, &results);
    if (results != nullptr) {
        static_cast<OrvexEnumerator*>(results)->slots->Release(
            static_cast<OrvexEnumerator*>(results));
    }
    return result;
}

// The ratio divides the times the other way round from the speeds, so above 1 means the engine is
// faster. For 100 MB, 0.25 s against a floor of 0.20 s prints 400 MB/s, 500 MB/s and 0.80.
void printAgainstFloor(const char* what, double megabytes, double seconds, double floorSeconds,
                       ORVEX_RESULT result) {
    std::printf("%s: engine %.0f MB/s, floor %.0f MB/s, engine/floor = %.2f (result 0x%08x)\n",
                what, megabytes / seconds, megabytes / floorSeconds, floorSeconds / seconds,
                static_cast<unsigned>(result));
}

// Works like bestSeconds but also hands back the scan's result code, which is that of the last
// repeat and not necessarily of the fastest.
double bestScanSeconds(OrvexEngine* engine, const std::string& path, ORVEX_RESULT* result) {
    double best = -1;
    for (int i = 0; i < kRepeats; ++i) {
        const auto start = Clock::now();
        *result = scanFile(engine, path);
        const double seconds = secondsSince(start);
        best = best < 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

} // namespace

int main() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/orvex-bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = pattern;
    ::setenv("TAVREL_ROOT", root.c_str(), 1);
    std::string error;
    // Passing 0 leaves out the signature for the large file's size, so the first stream and buffer
    // scans run without a hash signature that fits it. The data must be on disk before
    // LoadVirusData is called.
    if (!orvex::dataset::writeDataSet(benchmarkData(0), root, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    OrvexEngine* engine = orvex::testhost::createEngine();
    // Taken once the engine exists, so the difference from the later reading covers the data load
    // and not the engine's creation.
    const long before = residentKiB();
    const auto loadStart = Clock::now();
    const ORVEX_RESULT loaded = engine->slots->LoadVirusData(engine);
    const double loadSeconds = secondsSince(loadStart);
    const long after = residentKiB();
    std::printf("data load: %d hash + %d pattern signatures, result 0x%08x, %.1f ms, "
                "resident memory +%ld KiB (%ld KiB in all)\n",
                kHashSignatures, kPatternSignatures, static_cast<unsigned>(loaded),
                loadSeconds * 1000, after - before, after);

    const std::string large = root + "/random.bin";
    writeRandomFile(large, kLargeFileSize, 7);
    Sha256Floor floor;
    ORVEX_RESULT result = 0;
    const double megabytes = kLargeFileSize / 1e6;
    const double engineSeconds = bestScanSeconds(engine, large, &result);
    // Kept for two comparisons: this stream scan and the later one that must hash the whole file,
    // since both read the same bytes.
    const double fileFloorSeconds = bestSeconds([&] { floor.hashFile(large); });
    printAgainstFloor("stream scan of 100 MB of random bytes (floor: read and SHA-256)", megabytes,
                      engineSeconds, fileFloorSeconds, result);

    // The vector is zero-filled here and then overwritten, so its pages are already in memory when
    // the timing starts.
    std::vector<std::uint8_t> inMemory(kLargeFileSize);
    {
        const int fd = ::open(large.c_str(), O_RDONLY);
        // One read call has to deliver the whole file; a short read counts as a failure, because
        // the rest of the buffer would still be zeros.
        if (fd < 0 ||
            ::read(fd, inMemory.data(), inMemory.size()) != static_cast<ssize_t>(inMemory.size())) {
            std::perror("read");
            return 1;
        }
        ::close(fd);
    }
    const double bufferSeconds = bestSeconds([&] { result = scanBuffer(engine, inMemory); });
    const double memoryFloorSeconds =
        bestSeconds([&] { floor.hashMemory(inMemory.data(), inMemory.size()); });
    printAgainstFloor("buffer scan of the same 100 MB in memory (floor: SHA-256)", megabytes,
                      bufferSeconds, memoryFloorSeconds, result);
    // Swapping with an empty vector gives the 100 MB back; clear() would keep the capacity.
    std::vector<std::uint8_t>().swap(inMemory);

    // A hash signature of the file's own size makes the engine hash every byte.
    if (!orvex::dataset::writeDataSet(benchmarkData(kLargeFileSize), root, &error) ||
        engine->slots->LoadVirusData(engine) < 0) {
        std::fprintf(stderr, "reload failed\n");
        return 1;
    }
    // The same engine now works with the reloaded data, and the file is unchanged, so the gap
    // between this time and engineSeconds is the cost of the added hashing.
    const double hashingSeconds = bestScanSeconds(engine, large, &result);
    printAgainstFloor("same stream scan, hashing the whole file", megabytes, hashingSeconds,
                      fileFloorSeconds, result);

    const std::string folder = root + "/small";
    std::filesystem::create_directories(folder);
    std::mt19937_64 sizes(3);
    std::vector<std::string> paths;
    std::uint64_t smallBytes = 0;
    for (int i = 0; i < kSmallFiles; ++i) {
        // Gives 512 to 16,895 bytes, the 0.5 to 16.5 KB range printed below.
        const std::size_t size = 512 + sizes() % (16 * 1024);
        paths.push_back(folder + "/" + std::to_string(i));
        // The index is the seed, so each file has its own content.
        writeRandomFile(paths.back(), size, static_cast<std::uint64_t>(i));
        smallBytes += size;
    }
    int threats = 0;
    const double smallSeconds = bestSeconds([&] {
        // Reset in each repeat, so the printed count is for one pass over the files and not the
        // sum of three.
        threats = 0;
        for (const std::string& path : paths) {
            // Only the threat code counts; a file that failed to open adds nothing here.
            threats += scanFile(engine, path) == ORVEX_S_THREAT ? 1 : 0;
        }
    });
    const double smallFloorSeconds = bestSeconds([&] {
        for (const std::string& path : paths) {
            floor.hashFile(path);
        }
    });
    std::printf("%d small files (%.1f MB, 0.5 to 16.5 KB each): engine %.0f files/s, floor (open, "
                "read and SHA-256) %.0f files/s, engine/floor = %.2f (%d threats)\n",
                kSmallFiles, smallBytes / 1e6, kSmallFiles / smallSeconds,
                kSmallFiles / smallFloorSeconds, smallFloorSeconds / smallSeconds, threats);

    // The engine goes before the folder that holds its data is deleted.
    engine->slots->Release(engine);
    std::filesystem::remove_all(root);
    return 0;
}
