// The road's test bench, shared by the road tests of the web daemon: each test program runs in a
// network namespace of its own, as root, with a temporary root holding the web extension (the
// real host, loaded by bundle identifier), curl under two names and the real TavrelConfigD, and
// starts the real TavrelWebD there; plain users' curl is redirected to it. Test code.
#pragma once

#include "foundation/settingsclient/settings_client.h"
#include "platform/ipc/connection.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace tavrel::web::testing {

using namespace std::chrono_literals;

// Made before main: the program's threads all live in the namespace.
[[maybe_unused]] inline const bool kPrivateNetwork = [] {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        std::abort();
    }
    // The origin's sendfile meets peers that reset.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

inline std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The extension host the daemon loaded: the process of that program in this test's network
// namespace (hosts of other test programs live in namespaces of their own); 0 when none.
inline pid_t hostPid() {
    std::error_code error;
    const auto ownNamespace = std::filesystem::read_symlink("/proc/self/ns/net", error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path() / "exe", ignored) == TAVREL_HKB_HOST &&
            std::filesystem::read_symlink(entry.path() / "ns/net", ignored) == ownNamespace) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return 0;
}

// Starts `body` in a child process as the plain user (whose connections are redirected), which
// exits with body's result, or 255 when it could not become that user; its pid.
inline pid_t startAsPlainUser(const std::function<int()>& body, rlim_t descriptors = 0) {
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{descriptors, descriptors};
        if (descriptors == 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            // Without CAP_SYS_RESOURCE (a container's root) the hard limit stays as it was.
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(tavrel::testing::kPlainUserId, tavrel::testing::kPlainUserId,
                        tavrel::testing::kPlainUserId) != 0 ||
            ::setresuid(tavrel::testing::kPlainUserId, tavrel::testing::kPlainUserId,
                        tavrel::testing::kPlainUserId) != 0) {
            ::_exit(255);
        }
        ::_exit(body());
    }
    return child;
}

// The status of a child of startAsPlainUser; -1 when it could not become that user.
inline int plainUserStatus(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

// Runs `body` as the plain user and waits: its result, -1 when it could not become that user.
inline int asPlainUser(const std::function<int()>& body) {
    const pid_t child = startAsPlainUser(body);
    int status = 0;
    ::waitpid(child, &status, 0);
    return plainUserStatus(status);
}

inline UniqueFd connectTo(const char* address, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        return {};
    }
    return fd;
}

inline std::size_t descriptorsOf(pid_t pid) {
    std::error_code error;
    std::size_t count = 0;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// VmRSS of the process, in KiB; 0 when unknown.
inline std::size_t residentKiB(pid_t pid) {
    std::istringstream status(fileText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

using tavrel::testing::cpuTicks;
using tavrel::testing::linesHolding;

// Socket files below `folder` that nobody listens on any more (a connect is refused).
inline std::vector<std::string> deadSocketsUnder(const std::string& folder) {
    std::vector<std::string> dead;
    std::error_code failure;
    for (auto entry = std::filesystem::recursive_directory_iterator(folder, failure);
         !failure && entry != std::filesystem::recursive_directory_iterator();
         entry.increment(failure)) {
        if (!entry->is_socket()) {
            continue;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = entry->path().string();
        if (path.size() >= sizeof address.sun_path) {
            continue;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // A live socket of the other type answers EPROTOTYPE; only a name without a socket
        // behind it refuses both.
        int refusals = 0;
        for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
            const UniqueFd probe(::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) != 0 &&
                errno == ECONNREFUSED) {
                ++refusals;
            }
        }
        if (refusals == 2) {
            dead.push_back(path);
        }
    }
    return dead;
}

// Output of a shell command line; empty when it fails.
inline std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, got);
        }
        ::pclose(pipe);
    }
    return output;
}

class RoadFixture : public ::testing::Test {
  protected:
    // The addresses on the loopback device, the root and TavrelConfigD.
    static void setUpRoad() {
        ASSERT_EQ(::geteuid(), 0u) << "the road needs root (nftables), as CI has";
        ASSERT_EQ(std::system("ip link set lo up && ip addr replace 198.51.100.10/32 dev lo && "
                              "ip addr replace 198.51.100.66/32 dev lo && "
                              "ip addr replace 192.168.77.10/32 dev lo && "
                              "ip route replace 203.0.113.0/24 dev lo"),
                  0);
        root_ = new tavrel::testing::ScopedRoot();
        const std::string root = root_->path();
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        std::filesystem::create_directories(root + "/var/run");
        std::filesystem::create_directories(root + "/Library/Extensions");
        std::filesystem::create_directories(root + "/bin");
        // The extension, as loading by bundle identifier finds it; its log beside the others.
        std::ofstream(root + "/Library/Extensions/com.tavrel.nke.hkb")
            << "#!/bin/sh\nexec " << TAVREL_HKB_HOST << " \"$@\" 2>>" << root << "/hkb.log\n";
        ::chmod((root + "/Library/Extensions/com.tavrel.nke.hkb").c_str(), 0755);
        // curl under its own name, and under a name off the browser list.
        for (const char* name : {"curl", "fetcher"}) {
            std::filesystem::copy_file("/usr/bin/curl", root + "/bin/" + name);
        }
        ::chmod((root + "/bin").c_str(), 0755);
        configd_ = start(TAVREL_CONFIGD_PATH, "configd.log").release();
        ASSERT_TRUE(tavrel::testing::eventually([] {
            return ipc::Connection::connectWithRegisteredName("com.tavrel.CommonPreferences") !=
                   nullptr;
        }));
    }
    static void tearDownRoad() {
        delete webd_;
        webd_ = nullptr;
        delete configd_;
        configd_ = nullptr;
        // The host the daemon loaded runs detached.
        if (const pid_t host = hostPid(); host != 0) {
            ::kill(host, SIGTERM);
        }
    }

    static std::unique_ptr<tavrel::testing::ChildProcess> start(const std::string& program,
                                                                const std::string& log) {
        return tavrel::testing::ChildProcess::start(
            {"/bin/sh", "-c", "exec " + program + " 2>>" + root_->path() + "/" + log});
    }
    // TavrelWebD, once it redirects; `environment` is "NAME=value ..." for it alone.
    static void startWebD(const std::string& environment = "") {
        const std::string program = environment.empty()
                                        ? std::string(TAVREL_WEBD_PATH)
                                        : "env " + environment + " " + TAVREL_WEBD_PATH;
        webd_ = start(program, "webd.log").release();
        ASSERT_TRUE(webd_);
        ASSERT_TRUE(redirecting())
            << fileText(root_->path() + "/webd.log") << fileText(root_->path() + "/hkb.log");
    }
    static std::string rules() { return run("nft list table inet tavrel_netsift 2>/dev/null"); }
    // The daemon gives the extension host 10 s to come up and tries again a minute later; a
    // sanitized host on a busy machine can miss the first try.
    static bool redirecting(std::chrono::milliseconds within = 150s) {
        return tavrel::testing::eventually(
            [] { return rules().find("redirect to") != std::string::npos; }, within);
    }

    // How long `fetch`'s curl takes as the plain user without a request: on a busy machine its
    // start is most of a quick fetch, so a bound on what the daemon adds leaves it out.
    static std::chrono::steady_clock::duration curlAlone() {
        const auto started = std::chrono::steady_clock::now();
        run("setpriv --reuid 65534 --regid 65534 --clear-groups " + root_->path() +
            "/bin/curl --version");
        return std::chrono::steady_clock::now() - started;
    }
    // The time since `started` less curlAlone(): what a fetch started then took beside curl's own
    // start. Each time is taken in a statement of its own: in one expression the order of
    // evaluation is open, and curlAlone() first would count its own run in the time since.
    static std::chrono::steady_clock::duration
    beyondCurlAlone(std::chrono::steady_clock::time_point started) {
        const auto took = std::chrono::steady_clock::now() - started;
        const auto alone = curlAlone();
        return took - alone;
    }

    // curl's output (head and body as they came) for a request, run as `user` under `name`.
    static std::string fetch(const std::string& url, bool plainUser = true,
                             const std::string& name = "curl", const std::string& options = "") {
        std::string command =
            root_->path() + "/bin/" + name + " -s --raw -i --max-time 60 " + options + " " + url;
        if (plainUser) {
            command = "setpriv --reuid 65534 --regid 65534 --clear-groups " + command;
        }
        return run(command);
    }
    // On the thread's run loop, or on one of its own when the thread has none.
    void setSetting(const char* key, pl::Value value) {
        std::optional<RunLoop> loop;
        if (RunLoop::current() == nullptr) {
            loop.emplace();
        }
        auto settings = KVQGlobalSettingsClient::commonSettingsClientWithDelegate({});
        settings->setObjectForKeySender(value, key, "road_test");
    }

    static inline tavrel::testing::ScopedRoot* root_ = nullptr;
    static inline tavrel::testing::ChildProcess* configd_ = nullptr;
    static inline tavrel::testing::ChildProcess* webd_ = nullptr;
};

} // namespace tavrel::web::testing
