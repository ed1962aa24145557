// The on-access READ path, run by hand: a clean 100 MB file scanned by the real engine through
// the worker's stream object, whose every read is a file request to the real on-access
// extension (loaded in this process onto the Linux kernel layer, reached over its real
// kernel-control transport) and one reply; against the same engine scanning the same file from
// a local file stream, in the same run. Reports MB/s of each and the ratio (target at least
// 0.25x). Needs root (the extension takes connections from root only). Arguments are ignored.
#include "kext/onaccess/kvq.h"
#include "kext/onaccess/kvq_wire.h"
#include "onaccess/orvex/orvex_stream.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/orvex/orvex_abi.h"
#include "outside/orvex/testhost/host_objects.h"
#include "platform/kernel/client/kernel_client.h"
#include "platform/kernel/linux/linux_kernel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
// A decimal size, so the division by 1e6 at the end gives exactly 100 MB.
constexpr std::size_t kFileSize = 100u * 1000 * 1000;
constexpr int kRepeats = 3;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gets a class factory, has it create the engine, then initialises it, loads the data and
// registers `notify`. Returns null if a step fails; otherwise the caller owns the engine and has
// to shut it down and release it.
OrvexEngine* newEngine(OrvexNotify* notify) {
    void* factoryObject = nullptr;
    if (DllGetClassObject(&TAVREL_CLASSID_ORVEX, &IID_IClassFactory, &factoryObject) < 0) {
        return nullptr;
    }
    auto* factory = static_cast<OrvexClassFactory*>(factoryObject);
    // Starts as null, so a creation that yields no object is caught by the null test below without
    // looking at the result code.
    void* engineObject = nullptr;
    factory->slots->CreateInstance(factory, nullptr, &TAVREL_IID_ORVEX4, &engineObject);
    factory->slots->Release(factory);
    auto* engine = static_cast<OrvexEngine*>(engineObject);
    // The chain stops at the first failure, and the null test has to stay in front because the
    // later terms go through the engine's slots. Negative results mean failure.
    if (engine == nullptr || engine->slots->InitialiseWithMoniker(engine, "Vigimon0") < 0 ||
        engine->slots->LoadVirusData(engine) < 0 ||
        engine->slots->RegisterNotification(engine, &TAVREL_IID_SKORLNOTIFY2, notify, nullptr) <
            0) {
        return nullptr;
    }
    return engine;
}

// Gives back the result code alone. The enumerator of findings is released unread, so repeated
// scans do not pile them up.
ORVEX_RESULT scan(OrvexEngine* engine, OrvexStream* stream) {
    void* results = nullptr;
    const ORVEX_RESULT result = engine->slots->ScanStream(
        engine, "", &TAVREL_IID_ORVEXSTREAM2, stream, &TAVREL_IID_ENUM_SKORLRESULTS2, &results);
    if (results != nullptr) {
        static_cast<OrvexEnumerator*>(results)->slots->Release(
            static_cast<OrvexEnumerator*>(results));
    }
    return result;
}

} // namespace

int main() {
    using namespace tavrel;
    // Checked before anything is created, so a refused run leaves no temporary directory behind.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root: the extension takes connections from root only\n");
        return 1;
    }
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a string literal.
    char rootTemplate[] = "/tmp/oascan-XXXXXX";
    const std::string root = ::mkdtemp(rootTemplate);
    ::setenv("TAVREL_ROOT", root.c_str(), 1);

    orvex::dataset::Description data;
    // The fixed seed gives the same patterns and the same file contents on every run.
    std::mt19937_64 random(5);
    orvex::dataset::DataFile file{
        "main.jdf", "", "", {orvex::dataset::standardTestFileSignature()}};
    // Adds 1000 random 16-byte patterns for the engine to look for. Against some 10^8 file
    // positions, the chance that one of them turns up is about 10^11 / 2^128, so the file counts
    // as clean.
    for (int i = 0; i < 1000; ++i) {
        std::string bytes(16, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        file.signatures.push_back("threat|Bench.Pattern." + std::to_string(i) +
                                  "|pattern:" + orvex::dataset::hex(bytes) + "|type=1");
    }
    data.files.push_back(file);
    std::string error;
    if (!orvex::dataset::writeDataSet(data, root, &error)) {
        std::fprintf(stderr, "data set: %s\n", error.c_str());
        return 1;
    }
    const std::string path = root + "/clean.bin";
    {
        std::vector<char> block(1 << 20);
        // The stream lives in this block, so it is flushed and closed before a scan opens the
        // file.
        std::ofstream out(path, std::ios::binary);
        // Blocks are 1 MiB, so this takes 96 turns: 95 full blocks make 99,614,720 bytes and the
        // last turn writes the remaining 385,280. The loop condition keeps kFileSize - written
        // from wrapping below zero.
        for (std::size_t written = 0; written < kFileSize; written += block.size()) {
            for (char& c : block) {
                c = static_cast<char>(random());
            }
            out.write(block.data(),
                      static_cast<std::streamsize>(std::min(block.size(), kFileSize - written)));
        }
    }

    // The engine is handed a pointer to this object, so it is declared first and outlives the
    // engine's shutdown.
    orvex::testhost::NotifyHost notify;
    OrvexEngine* engine = newEngine(notify.abi());
    if (engine == nullptr) {
        std::fprintf(stderr, "engine set-up failed\n");
        return 1;
    }

    kernel::host::LinuxKernel kernel{
        {.longestSleep = std::chrono::seconds(120), .log = [](std::string_view) {}}};
    kvq::kvq_extension_ptr extension;
    UniqueFd connection;
    kvq::kext_control_command_record activate{};
    activate.command = kvq::KVQ_CMD_ACTIVATE;
    // The order matters: the extension has to be started before a client can connect to it, and
    // the activate command goes to the running extension. The first failure skips the rest.
    if (kvq::kvq_start(kernel, extension) != 0 ||
        kernel::client::connectControl(kvq::KVQ_CONTROL_NAME, connection) != 0 ||
        kernel::client::writeSysctl(kvq::KVQ_SYSCTL_NAME, std::as_bytes(std::span(&activate, 1))) !=
            0) {
        std::fprintf(stderr, "extension set-up failed\n");
        return 1;
    }
    onaccess::CIOrvexStream2* stream = onaccess::new_CIOrvexStream();
    // The stream borrows the descriptor while `connection` keeps owning it, so the stream is
    // released before the connection is closed.
    stream->socket = connection.get();

    // Start values in seconds, far above a real scan, so the first repeat replaces them.
    double bestLocal = 1e9, bestOurs = 1e9;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
        {
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            orvex::testhost::FileStream local(fd.get());
            const auto start = Clock::now();
            const ORVEX_RESULT result = scan(engine, local.abi());
            bestLocal = std::min(bestLocal, secondsSince(start));
            if (result != ORVEX_S_OK) {
                std::fprintf(stderr, "local scan answered 0x%08x\n", static_cast<unsigned>(result));
            }
        }
        {
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            // The access waits for a verdict that this thread sends further down, so it has to run
            // on another thread. The lambda is mutable so that it can move its descriptor on.
            auto verdict = std::async(std::launch::async, [&kernel, fd = std::move(fd)]() mutable {
                return kernel.injectAccess(std::move(fd), 1, 501, kernel::KAUTH_VNODE_READ_DATA);
            });
            std::vector<std::uint8_t> request(kvq::KVQ_MESSAGE_AREA_SIZE);
            pollfd ready{connection.get(), POLLIN, 0};
            // Waits up to 5 seconds for the scan request, then takes it off the socket so that the
            // replies to file reads are what comes next.
            if (::poll(&ready, 1, 5000) != 1 ||
                ::recv(connection.get(), request.data(), request.size(), 0) <= 0) {
                std::fprintf(stderr, "no scan request\n");
                return 1;
            }
            // One stream object serves all repeats, and the previous scan left its position
            // further on.
            stream->position = 0;
            const auto start = Clock::now();
            const ORVEX_RESULT result = scan(engine, onaccess::asOrvexStream(stream));
            // Pending reads are finished inside the timed part, before the verdict goes out over
            // the same socket.
            onaccess::finishReads(*stream);
            bestOurs = std::min(bestOurs, secondsSince(start));
            if (result != ORVEX_S_OK) {
                std::fprintf(stderr, "stream scan answered 0x%08x\n",
                             static_cast<unsigned>(result));
            }
            kvq::kext_file_request_header complete{};
            complete.request = kvq::KVQ_KCTL_REQ_COMPLETE;
            // The zeroed message has a fixed size; the verdict byte comes directly after the
            // header.
            std::uint8_t message[kvq::KVQ_MESSAGE_MIN_SIZE] = {};
            std::memcpy(message, &complete, sizeof complete);
            message[kvq::KVQ_MESSAGE_HEADER_SIZE] = kvq::KVQ_RESULT_ALLOW;
            ::send(connection.get(), message, sizeof message, MSG_NOSIGNAL);
            // Waits until the access has its answer, so no two accesses overlap between repeats.
            verdict.get();
        }
    }
    const double mb = kFileSize / 1e6;
    std::printf("local file stream:   %8.1f MB/s (best of %d)\n", mb / bestLocal, kRepeats);
    std::printf("extension READ path: %8.1f MB/s (best of %d)\n", mb / bestOurs, kRepeats);
    // Both rates share the same size, so their ratio is the inverse ratio of the times: 0.2 s
    // local against 0.5 s here prints 0.40x.
    std::printf("ratio: %.2fx (target at least 0.25x)\n", bestLocal / bestOurs);

    onaccess::asOrvexStream(stream)->slots->Release(onaccess::asOrvexStream(stream));
    engine->slots->Shutdown(engine);
    engine->slots->Release(engine);
    connection.reset();
    // Stopping may answer EBUSY for a while after the connection closes, so it is tried up to 500
    // times, 10 ms apart, about 5 seconds in all. Another answer ends the loop at once.
    for (int attempt = 0; attempt < 500 && kvq::kvq_stop(*extension) == EBUSY; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kernel.waitForCallbacks();
    std::filesystem::remove_all(root);
    return 0;
}
