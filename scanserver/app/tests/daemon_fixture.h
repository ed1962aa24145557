// A real TavrelAntiVirus under a temporary root holding a virus data set and a folder to scan,
// and clients of its scan socket, as root or as another user (the connection is made by a child
// that dropped to that identity, so the server's kernel-verified peer is that user). Test code.
#pragma once

#include "clients/scanserver/client_scan.h"
#include "clients/scanserver/ipc_connection.h"
#include "clients/scanserver/tests/test_scan_server.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "outside/scankit/scan_item.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrel::scanserver::testing {

using namespace std::chrono_literals;

inline const std::string kTrojanMarker = "TROJAN-MARKER-0025";
// The build's bundle folder, given by the test target (the header check compiles without one).
#ifndef TAVREL_BUNDLE_FOLDER
#define TAVREL_BUNDLE_FOLDER "TavrelAntiVirus.app/Contents/MacOS"
#endif
inline const std::string kBundleFolder = TAVREL_BUNDLE_FOLDER;

using scanclient::testing::textOf;

inline std::int64_t numberOf(const pl::Dictionary& message, std::string_view key) {
    const auto found = message.find(key);
    return found == message.end() ? -1 : found->second.integerOr(-1);
}

// One client of the scan socket: every message it receives, in order.
class Client : public scanclient::IPCConnectionDelegate {
  public:
    explicit Client(UniqueFd socket) {
        connection = scanclient::IPCConnection::create(std::move(socket), this);
    }
    ~Client() override {
        if (connection) {
            connection->setDelegate(nullptr);
            connection->close();
        }
    }
    void connectionTerminated(scanclient::IPCConnection&) override { terminated = true; }
    void connectionDidReceiveMessage(scanclient::IPCConnection&,
                                     const pl::Dictionary& message) override {
        messages.push_back(message);
    }
    void send(const pl::Dictionary& message) { connection->sendMessage(message); }
    std::vector<pl::Dictionary> of(std::string_view type) const {
        return scanclient::testing::messagesOfType(messages, type);
    }
    std::vector<std::string> errors() const {
        std::vector<std::string> texts;
        for (const auto& message : of("ScanError")) {
            texts.push_back(textOf(message, "ScanError"));
        }
        return texts;
    }

    std::shared_ptr<scanclient::IPCConnection> connection;
    std::vector<pl::Dictionary> messages;
    bool terminated = false;
};

// One byte carrying one descriptor (SCM_RIGHTS).
struct OneDescriptorMessage {
    OneDescriptorMessage() {
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    OneDescriptorMessage(const OneDescriptorMessage&) = delete;
    OneDescriptorMessage& operator=(const OneDescriptorMessage&) = delete;
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

// A socket connected to `path` by a child running as uid and gid (no supplementary groups), so
// that the listener's peer credentials are that user's. Empty when it failed.
inline UniqueFd connectAs(const std::string& path, uid_t uid, gid_t gid, int count = 1,
                          std::vector<UniqueFd>* more = nullptr) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return UniqueFd();
    }
    UniqueFd parentEnd(pair[0]);
    UniqueFd childEnd(pair[1]);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(2);
        }
        for (int index = 0; index < count; ++index) {
            const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address),
                                        sizeof address) != 0) {
                ::_exit(3);
            }
            OneDescriptorMessage carrier;
            msghdr& message = carrier.message;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &socket, sizeof(int));
            if (::sendmsg(childEnd.get(), &message, 0) != 1) {
                ::_exit(4);
            }
            ::close(socket);
        }
        ::_exit(0);
    }
    childEnd.reset();
    UniqueFd first;
    for (int index = 0; index < count; ++index) {
        OneDescriptorMessage carrier;
        msghdr& message = carrier.message;
        if (::recvmsg(parentEnd.get(), &message, MSG_CMSG_CLOEXEC) != 1) {
            break;
        }
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
            break;
        }
        int received = -1;
        std::memcpy(&received, CMSG_DATA(header), sizeof(int));
        if (index == 0) {
            first.reset(received);
        } else if (more != nullptr) {
            more->emplace_back(received);
        } else {
            ::close(received);
        }
    }
    ::waitpid(child, nullptr, 0);
    return first;
}

// A user's threat path whose part the user replaced by a link to root's copy of its folder.
struct LinkSwap {
    std::string name;    // the case's folder, below the user's and root's folders
    std::string swapped; // below the case's folder: the part replaced by a link, "" itself
};
inline const std::vector<LinkSwap> kLinkSwaps = {
    {"file", "/d/infected"}, {"folder", "/d"}, {"ancestor", ""}};
inline std::string linkSwapFile(const LinkSwap& swap) {
    return swap.name + "/d/infected";
}

// The same infected file in every case, under the user's folder (the plain user's, itself too)
// and under root's.
inline void makeLinkSwapFiles(const std::string& users, const std::string& roots,
                              const std::string& content) {
    for (const LinkSwap& swap : kLinkSwaps) {
        for (const std::string& folder : {users, roots}) {
            const std::string file = folder + "/" + linkSwapFile(swap);
            std::filesystem::create_directories(std::filesystem::path(file).parent_path());
            std::ofstream(file, std::ios::binary) << content;
        }
    }
    constexpr uid_t kPlain = tavrel::testing::kPlainUserId;
    std::filesystem::create_directories(users);
    ASSERT_EQ(::chown(users.c_str(), kPlain, kPlain), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(users)) {
        ASSERT_EQ(::chown(entry.path().c_str(), kPlain, kPlain), 0);
    }
}

// As the plain user: in every case, the swapped part of its folder becomes a link to root's.
inline void swapInLinksAsPlainUser(const std::string& users, const std::string& roots) {
    std::string script = "set -e";
    for (const LinkSwap& swap : kLinkSwaps) {
        const std::string mine = users + "/" + swap.name + swap.swapped;
        script += "; rm -r '" + mine + "'; ln -s '" + roots + "/" + swap.name + swap.swapped +
                  "' '" + mine + "'";
    }
    process::LaunchOptions options;
    options.arguments = tavrel::testing::asPlainUser({"/bin/sh", "-c", script});
    options.path = options.arguments.front();
    auto shell = process::launch(options);
    ASSERT_TRUE(shell);
    const auto status = shell.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status && status->exitedWith(0));
}

// Root's copies, each still holding `content`.
inline void expectRootsLinkSwapFilesHold(const std::string& roots, const std::string& content) {
    for (const LinkSwap& swap : kLinkSwaps) {
        std::ifstream file(roots + "/" + linkSwapFile(swap), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), content) << swap.name;
    }
}

class DaemonFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the scan server runs as root";
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        orvex::dataset::Description description;
        description.files.push_back(
            {"main.jdf",
             "",
             "",
             {"threat|Trojan.Plain|pattern:" + orvex::dataset::hex(kTrojanMarker) + "|"}});
        std::string error;
        ASSERT_TRUE(orvex::dataset::writeDataSet(description, root_.path(), &error)) << error;
        scanFolder_ = root_.path() + "/scan";
        std::filesystem::create_directories(scanFolder_);
        std::ofstream(scanFolder_ + "/clean.txt") << "nothing here";
        std::ofstream(scanFolder_ + "/trojan.bin") << "head " << kTrojanMarker << " tail";
        ::chmod(scanFolder_.c_str(), 0755);
        socketPath_ = paths::resolve(paths::kScanSocket);
    }
    void TearDown() override {
        clients_.clear();
        stopDaemon();
    }

    // Starts the daemon from `bundle` and waits for its scan socket. A `launcher` (a program and
    // its arguments, such as "unshare --net") executes the daemon in its own place, same pid.
    void startDaemon(std::vector<std::string> extraEnvironment = {},
                     const std::string& bundle = kBundleFolder,
                     std::vector<std::string> launcher = {}) {
        process::LaunchOptions options;
        const std::string program = bundle + "/TavrelAntiVirus";
        options.path = launcher.empty() ? program : launcher.front();
        options.arguments = std::move(launcher);
        options.arguments.push_back(program);
        options.environment = {"TAVREL_ROOT=" + root_.path()};
        for (auto& entry : extraEnvironment) {
            options.environment.push_back(std::move(entry));
        }
        if (const char* sanitizer = std::getenv("ASAN_OPTIONS")) {
            options.environment.push_back(std::string("ASAN_OPTIONS=") + sanitizer);
        }
        daemonLog_ = UniqueFd(::open((root_.path() + "/daemon.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        options.descriptors.push_back({daemonLog_.get(), 2});
        std::string error;
        daemon_ = process::launch(options, &error);
        ASSERT_TRUE(daemon_) << error;
        ASSERT_TRUE(waitForSocket()) << daemonLog();
    }
    bool waitForSocket() {
        for (int tries = 0; tries < 600; ++tries) {
            UniqueFd probe = scanclient::IPCConnection::clientSocketForPath(socketPath_);
            if (probe) {
                return true;
            }
            if (daemon_.pollExit()) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Stops the daemon with SIGTERM; its exit status.
    std::optional<process::ExitStatus> stopDaemon() {
        if (!daemon_) {
            return std::nullopt;
        }
        daemon_.signal(SIGTERM);
        auto status = daemon_.waitForExit(60s);
        if (!status) {
            daemon_.signal(SIGKILL);
            status = daemon_.waitForExit(10s);
        }
        daemon_ = process::ChildProcess();
        return status;
    }
    std::string daemonLog() const {
        std::ifstream file(root_.path() + "/daemon.log");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    Client& connect(uid_t uid = 0, gid_t gid = 0) {
        UniqueFd socket = uid == 0 && gid == 0
                              ? scanclient::IPCConnection::clientSocketForPath(socketPath_)
                              : connectAs(socketPath_, uid, gid);
        EXPECT_TRUE(socket);
        clients_.push_back(std::make_unique<Client>(std::move(socket)));
        return *clients_.back();
    }

    // A scan of the paths, owned by `owner`.
    static std::shared_ptr<scanclient::ClientScan> scanOf(const std::string& identifier,
                                                          const std::vector<std::string>& scanPaths,
                                                          uid_t owner = 0,
                                                          std::uint32_t group = 4) {
        auto scan = scanclient::ClientScan::create();
        scan->setIdentifier(identifier);
        scan->setName("Server test " + identifier);
        scan->setOwnerUID(owner);
        scan->setGroup(group);
        for (const auto& path : scanPaths) {
            scan->scope().insertObjectInScanItemsAtIndex(
                scankit::QDMScanItem::scanItemWithPathEnabled(path, true),
                scan->scope().countOfScanItems());
        }
        return scan;
    }

    // A "ScanStart" for a scan of the paths, owned by `owner`.
    pl::Dictionary startMessage(const std::string& identifier,
                                const std::vector<std::string>& scanPaths, uid_t owner = 0,
                                std::uint32_t group = 4, bool terminateOnExit = false) {
        return startMessageOf(identifier, *scanOf(identifier, scanPaths, owner, group),
                              terminateOnExit);
    }
    // A "ScanStart" naming `identifier` and carrying `scan`, whatever that scan's identifier.
    static pl::Dictionary startMessageOf(const std::string& identifier,
                                         const scanclient::ClientScan& scan,
                                         bool terminateOnExit = false) {
        return {{"MessageType", "ScanStart"},
                {"ScanIdentifier", identifier},
                {"ArchivedScan", scan.encodeAsServerScan()},
                {"StartedByPID", static_cast<std::int64_t>(::getpid())},
                {"TerminateScanOnClientExit", terminateOnExit}};
    }

    // The plain user's (nobody's) scan folder under the root prefix, below its home
    // "/nonexistent", its own from the home down.
    void makePlainUserScanFolder() {
        const std::filesystem::path home = root_.path() + "/nonexistent";
        const std::filesystem::path folder =
            home / "Library/Application Support/Tavrel Anti-Virus/Scans";
        std::filesystem::create_directories(folder);
        for (auto path = folder; path != home.parent_path(); path = path.parent_path()) {
            ASSERT_EQ(
                ::chown(path.c_str(), tavrel::testing::kPlainUserId, tavrel::testing::kPlainUserId),
                0);
        }
    }

    // A folder whose one file takes the engine long enough to catch the scan running.
    std::string longScanFolder() {
        const std::string folder = root_.path() + "/big";
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        UniqueFd file(::open((folder + "/sparse.bin").c_str(), O_CREAT | O_WRONLY, 0644));
        EXPECT_EQ(::ftruncate(file.get(), 4LL * 1024 * 1024 * 1024), 0);
        return folder;
    }

    // Conditions outside the loop (processes, files) are looked at every 20 ms.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
        return loop_.runUntil(done, timeout, 20ms);
    }

    // Worker processes of the daemon: children whose command is TavrelAVAgent.
    std::vector<pid_t> workers() const {
        std::vector<pid_t> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::string text;
            try { // a process that has just ended fails the read with ESRCH
                std::ifstream stat(entry.path() / "stat");
                text.assign(std::istreambuf_iterator<char>(stat), {});
            } catch (const std::exception&) {
                continue;
            }
            const auto close = text.rfind(')');
            if (close == std::string::npos || text.find("(TavrelAVAgent)") == std::string::npos) {
                continue;
            }
            std::istringstream rest(text.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == daemon_.pid() && state != "Z") {
                found.push_back(std::stoi(name));
            }
        }
        return found;
    }

    tavrel::testing::ScopedRoot root_;
    RunLoop loop_;
    std::string scanFolder_;
    std::string socketPath_;
    process::ChildProcess daemon_;
    UniqueFd daemonLog_;
    std::vector<std::unique_ptr<Client>> clients_;
};

} // namespace tavrel::scanserver::testing
