// TavrelScanD's costs against their floors, in one run on the same bytes:
// - a web-pool scan of 1 KB, 64 KB and 1 MB, the request sent whole, by three roads: announced
//   (scan:, the result notification, getScanResultsForId:), waiting (scanForResults:), and the
//   web protection service's own (its request broker's requestWebContentScan:sender: until the
//   requester is handed the result, on the run loop, whichever road the broker takes); each
//   against its floor: the same bytes sent raw over an AF_UNIX stream socket to a thread that
//   answers one byte once it has them all, plus a direct engine buffer scan of the bytes in this
//   process; the 1 KB difference is the fixed overhead; for the web service, also the median of
//   the rounds' own ratios;
// - the file pool's by-reference road of the same sizes (scan: with the request passed by
//   reference, its bytes served through sendRequest: from a file, the result announced and
//   fetched) against the same floor;
// - a file-pool stream scan, its bytes served through sendRequest: from a file, in MB/s against
//   read() of the same file.
// Runs the real daemon under a temporary root. Medians of many rounds; the machine is shared,
// so figures are noisy. Run it unpinned and pinned (taskset -c 0,1: the daemon inherits it).
// Run as root: the web protection service's client trusts only a scanning service of root's.
#include "bench/support/median.h"
#include "clients/scand/scan_protocol.h"
#include "clients/scand/scan_request.h"
#include "foundation/distantobject/profile_data.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/orvex/testhost/engine_creation.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/proxy.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/run_loop.h"
#include "web/broker/filter_request_broker.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace tavrel;
using namespace tavrel::scand;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Tokens final : public ipc::ConnectionDelegate {
  public:
    pl::Data authenticationDataForComponents() override { return systemProfileData(); }
    bool authenticateComponentsWithData(const pl::Data& data) override {
        return data == clientProfileData();
    }
};

class FileServer final : public ipc::DistantObject {
  public:
    explicit FileServer(int descriptor) : descriptor_(descriptor) {}
    ipc::Argument invoke(const std::string&, ipc::Arguments arguments,
                         const ipc::CallContext&) override {
        std::optional<ZTKStreamBlock> block = decodeStreamBlock(*arguments[0].value().ifData());
        if (block->request == kStreamRequestFileLength) {
            block->fileLength = static_cast<std::uint64_t>(::lseek(descriptor_, 0, SEEK_END));
        } else {
            const ssize_t got =
                ::pread(descriptor_, block->data, block->length, static_cast<off_t>(block->offset));
            block->error = got < 0 ? 1 : 0;
            block->length = got < 0 ? 0 : static_cast<std::uint32_t>(got);
        }
        return pl::Value(encodeStreamBlock(*block));
    }

  private:
    int descriptor_;
};

// The requester of the web protection service's scans, as a connection proxy stands: it writes
// down the answer of each token.
class RecordingRequester final : public web::ZTKFilterRequestBrokerDelegateProtocol {
  public:
    void filterRequestBrokerDidReceiveScanResultForRequestToken(web::ProxyRequestBroker&,
                                                                const pl::Value* result,
                                                                const std::string& token) override {
        lastToken = token;
        lastAnswered = result != nullptr;
    }
    void filterRequestBrokerDidReceiveNQXResultForRequestToken(web::ProxyRequestBroker&,
                                                               const pl::Value*,
                                                               const std::string&) override {}
    std::string lastToken;
    bool lastAnswered = false;
};

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// The transport floor: bytes sent over an AF_UNIX stream socket to a thread that reads them all
// and answers one byte, as a request and its answer would cross between two processes.
class RawSocketFloor {
  public:
    RawSocketFloor() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) != 0) {
            std::perror("socketpair");
            std::exit(1);
        }
        peer_ = std::thread([this] { answer(); });
    }
    ~RawSocketFloor() {
        ::shutdown(ends_[0], SHUT_WR);
        peer_.join();
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    RawSocketFloor(const RawSocketFloor&) = delete;
    RawSocketFloor& operator=(const RawSocketFloor&) = delete;

    // Seconds from the first byte sent to the answer read.
    double roundTrip(const std::string& bytes) {
        const auto start = SteadyClock::now();
        const std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
        if (!writeAll(ends_[0], &length, sizeof length) ||
            !writeAll(ends_[0], bytes.data(), bytes.size())) {
            return -1;
        }
        char answer = 0;
        if (::read(ends_[0], &answer, 1) != 1) {
            return -1;
        }
        return secondsSince(start);
    }

  private:
    // Moves all `size` bytes with `move` (::read or ::write), however many calls it takes.
    template <class Bytes, class Move>
    static bool moveAll(Move move, int fd, Bytes* data, std::size_t size) {
        auto* at =
            reinterpret_cast<std::conditional_t<std::is_const_v<Bytes>, const char, char>*>(data);
        while (size > 0) {
            const ssize_t moved = move(fd, at, size);
            if (moved <= 0) {
                return false;
            }
            at += moved;
            size -= static_cast<std::size_t>(moved);
        }
        return true;
    }
    static bool writeAll(int fd, const void* data, std::size_t size) {
        return moveAll(::write, fd, data, size);
    }
    static bool readAll(int fd, void* data, std::size_t size) {
        return moveAll(::read, fd, data, size);
    }
    void answer() {
        std::vector<char> buffer;
        std::uint32_t length = 0;
        while (readAll(ends_[1], &length, sizeof length)) {
            buffer.resize(length);
            if (!readAll(ends_[1], buffer.data(), length) || ::write(ends_[1], "k", 1) != 1) {
                return;
            }
        }
    }

    int ends_[2] = {-1, -1};
    std::thread peer_;
};

using tavrel::bench::median;

std::string randomBytes(std::size_t size) {
    std::mt19937_64 random(11);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>('a' + random() % 26);
    }
    return bytes;
}

} // namespace

int main() {
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char pattern[] = "/tmp/scand-bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = pattern;
    ::setenv("TAVREL_ROOT", root.c_str(), 1);
    orvex::dataset::Description description;
    description.files.push_back(
        {"main.jdf", "", "", {orvex::dataset::standardTestFileSignature()}});
    std::string error;
    if (!orvex::dataset::writeDataSet(description, root, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    pid_t daemon = -1;
    // SCAND_BENCH_DAEMON runs another build of the daemon (a sanitizer build, say).
    std::string program =
        std::getenv("SCAND_BENCH_DAEMON") ? std::getenv("SCAND_BENCH_DAEMON") : TAVREL_SCAND_PATH;
    std::string workers = "-t1";
    char* argv[] = {program.data(), workers.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (root + "/scand.log").c_str(), O_WRONLY | O_CREAT,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    if (posix_spawn(&daemon, argv[0], &actions, nullptr, argv, environ) != 0) {
        std::perror("posix_spawn");
        return 1;
    }

    RunLoop loop;
    // Waits also look again this often: the daemon's socket appears with no event of this loop.
    constexpr auto kPoll = 5ms;
    // The process's own centre, which the web protection service's client observes on too: the
    // process under test has one observer socket, as the service has, and hears each
    // announcement once.
    std::vector<std::string> announced;
    auto observer = notify::DistributedNotificationCenter::defaultCenter().addObserver(
        kScanResultsNotification, {}, [&](const notify::DistributedNotification& posted) {
            announced.push_back(posted.userInfo.at(kScanIdKey).stringOr(""));
        });
    auto tokens = std::make_shared<Tokens>();
    auto open = [&](const char* name) {
        std::shared_ptr<ipc::Connection> connection;
        loop.runUntil(
            [&] {
                return (connection = ipc::Connection::connectWithRegisteredName(name)) != nullptr;
            },
            30s, kPoll);
        connection->setDelegate(tokens);
        if (std::getenv("SCAND_BENCH_UNSCHEDULED") == nullptr) {
            connection->scheduleOn(loop);
        }
        auto proxy = connection->rootProxy();
        proxy->setProtocolForProxy(&ZTKScanProtocol());
        return std::make_pair(connection, proxy);
    };
    auto [webConnection, web] = open(kWebScanPoolName);
    auto [fileConnection, files] = open(kOnDemandScanPoolName);
    int sequence = 0;
    auto roundTrip = [&](ipc::DistantObject& pool, std::shared_ptr<ZTKScanRequest> request) {
        request->scanID = std::to_string(++sequence);
        const std::string id = request->scanID;
        const auto submitted = SteadyClock::now();
        // A buffer request travels whole, as the web protection service sends it; a file
        // request by reference, for its requester object.
        pool.call(kScanSelector,
                  {request->proxy == nullptr ? ipc::Argument(pl::Value(request->takePropertyList()))
                                             : ipc::Argument(request)});
        if (std::getenv("SCAND_BENCH_TRACE")) {
            std::fprintf(stderr, "scan: %.1f us\n", secondsSince(submitted) * 1e6);
        }
        loop.runUntil([&] { return !announced.empty() && announced.back() == id; }, 30s, kPoll);
        const auto fetched = SteadyClock::now();
        auto answer = pool.call(kGetScanResultsSelector, {id});
        if (std::getenv("SCAND_BENCH_TRACE")) {
            std::fprintf(stderr, "notified after %.1f us, fetch %.1f us\n",
                         std::chrono::duration<double>(fetched - submitted).count() * 1e6,
                         secondsSince(fetched) * 1e6);
        }
        return answer;
    };
    // Let the workers start and load the data.
    {
        auto warm = std::make_shared<ZTKScanRequest>();
        warm->scanType = kScanTypeBuffer;
        warm->networkBuffer = {1, 2, 3};
        roundTrip(*web, warm);
    }

    OrvexEngine* engine = orvex::testhost::createEngine();
    engine->slots->LoadVirusData(engine);
    RawSocketFloor raw;
    web::ZTKFilterRequestBroker broker;
    auto requester = std::make_shared<RecordingRequester>();
    int unanswered = 0;
    std::printf("web-pool round trip against its floor, a raw AF_UNIX send and answer of the same "
                "bytes plus a direct engine buffer scan (medians); announced: scan:, the result "
                "notification, getScanResultsForId:; waiting: "
                "scanForResults:; web service: its request broker's road, request to answer\n");
    double fixed = 0;
    for (const std::size_t size :
         {std::size_t{1024}, std::size_t{64 * 1024}, std::size_t{1 << 20}}) {
        const std::string bytes = randomBytes(size);
        const int rounds = size > 100000 ? 40 : 200;
        std::vector<double> ours, waiting, service, byReference, engineOnly, rawOnly, floor;
        const std::string file = root + "/by-reference.bin";
        {
            FILE* out = std::fopen(file.c_str(), "wb");
            if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
                std::fclose(out) != 0) {
                std::perror(file.c_str());
                return 1;
            }
        }
        const int served = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const web::FilterScanRequest scanInfo{pl::Data(bytes.begin(), bytes.end()),
                                              "http://downloads.example/file"};
        for (int i = 0; i < rounds; ++i) {
            auto request = std::make_shared<ZTKScanRequest>();
            request->scanType = kScanTypeBuffer;
            request->networkBuffer.assign(bytes.begin(), bytes.end());
            const auto start = SteadyClock::now();
            roundTrip(*web, request);
            ours.push_back(secondsSince(start));
            request->scanID = std::to_string(++sequence);
            request->networkBuffer.assign(bytes.begin(), bytes.end());
            const auto waited = SteadyClock::now();
            web->call(kScanForResultsSelector, {pl::Value(request->takePropertyList())});
            waiting.push_back(secondsSince(waited));
            // The web protection service hands over the request it made.
            web::FilterScanRequest info = scanInfo;
            const auto asked = SteadyClock::now();
            const std::optional<std::string> token =
                broker.requestWebContentScan(std::move(info), requester);
            if (!token ||
                !loop.runUntil([&] { return requester->lastToken == *token; }, 30s, kPoll) ||
                !requester->lastAnswered) {
                ++unanswered;
            }
            service.push_back(secondsSince(asked));
            auto fileRequest = std::make_shared<ZTKScanRequest>();
            fileRequest->scanType = kScanTypeStream;
            fileRequest->fileName = file;
            fileRequest->proxy = std::make_shared<FileServer>(served);
            const auto referred = SteadyClock::now();
            if (!roundTrip(*files, fileRequest).value().ifDictionary()) {
                ++unanswered;
            }
            byReference.push_back(secondsSince(referred));
            std::string copy = bytes;
            void* results = nullptr;
            const auto direct = SteadyClock::now();
            engine->slots->ScanBuffer(engine, "", static_cast<std::uint32_t>(copy.size()),
                                      copy.data(), &TAVREL_IID_ENUM_SKORLRESULTS2, &results);
            engineOnly.push_back(secondsSince(direct));
            if (results != nullptr) {
                static_cast<OrvexEnumerator*>(results)->slots->Release(
                    static_cast<OrvexEnumerator*>(results));
            }
            rawOnly.push_back(raw.roundTrip(bytes));
            floor.push_back(rawOnly.back() + engineOnly.back());
        }
        ::close(served);
        const double o = median(ours) * 1e6, w = median(waiting) * 1e6, s = median(service) * 1e6,
                     b = median(byReference) * 1e6, e = median(engineOnly) * 1e6,
                     r = median(rawOnly) * 1e6, f = median(floor) * 1e6;
        if (size == 1024) {
            fixed = o - f;
        }
        // Each round's roads and floor meet the machine in the same state; the floor alone moves
        // between runs by more than the targets' margins, so the median of the rounds' ratios is
        // the steadier figure.
        std::vector<double> serviceRatios, byReferenceRatios;
        for (std::size_t round = 0; round < service.size(); ++round) {
            serviceRatios.push_back(service[round] / floor[round]);
            byReferenceRatios.push_back(byReference[round] / floor[round]);
        }
        std::printf("  %7zu bytes: announced %8.1f us, waiting %8.1f us, web service %8.1f us, "
                    "floor %7.1f us (raw send %7.1f us + engine %7.1f us), announced/floor %.2fx, "
                    "waiting/floor %.2fx, web service/floor %.2fx (per round %.2fx)\n",
                    size, o, w, s, f, r, e, o / f, w / f, s / f, median(serviceRatios));
        std::printf("  %7zu bytes: by reference %8.1f us, by reference/floor %.2fx (per round "
                    "%.2fx)\n",
                    size, b, b / f, median(byReferenceRatios));
    }
    std::printf("  fixed overhead (1 KB difference): %.1f us\n", fixed);
    if (unanswered != 0) {
        std::printf("  web service or by reference: %d scans ended without a result\n", unanswered);
    }
    {
        // Where a large buffer's time goes: the same megabyte as a plain call argument (the
        // pool answers nil for an unknown id) against it as the reply to the pool's read-back.
        const std::string id(1 << 20, 'k');
        std::vector<double> plain;
        for (int i = 0; i < 20; ++i) {
            const auto start = SteadyClock::now();
            web->call(kGetScanResultsSelector, {id});
            plain.push_back(secondsSince(start));
        }
        std::printf("  1 MB as a call argument: %.1f us\n", median(plain) * 1e6);
    }

    const std::string path = root + "/stream.bin";
    {
        const std::string bytes = randomBytes(16 << 20);
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
            std::fclose(file) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    const int descriptor = ::open(path.c_str(), O_RDONLY);
    std::vector<double> streamed, readOnly;
    for (int i = 0; i < 5; ++i) {
        auto request = std::make_shared<ZTKScanRequest>();
        request->scanType = kScanTypeStream;
        request->proxy = std::make_shared<FileServer>(descriptor);
        const auto start = SteadyClock::now();
        roundTrip(*files, request);
        streamed.push_back(secondsSince(start));
        std::vector<char> buffer(64 * 1024);
        const auto plain = SteadyClock::now();
        ::lseek(descriptor, 0, SEEK_SET);
        while (::read(descriptor, buffer.data(), buffer.size()) > 0) {
        }
        readOnly.push_back(secondsSince(plain));
    }
    const double megabytes = 16.0 * 1024 * 1024 / 1e6;
    std::printf("file-pool stream scan of 16 MiB: ours %.0f MB/s, read() %.0f MB/s, ratio %.2fx\n",
                megabytes / median(streamed), megabytes / median(readOnly),
                median(streamed) / median(readOnly));

    ::close(descriptor);
    ::kill(daemon, SIGTERM);
    int status = 0;
    ::waitpid(daemon, &status, 0);
    std::filesystem::remove_all(root);
    return 0;
}
