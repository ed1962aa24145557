// The cost of the web interception on a real kernel, in a network namespace of its own:
//  - connect and accept (connect, one byte each way) of a plain user's connection through the
//    nftables redirect (to 198.51.100.10:80, redirected to the proxy) against the same pair
//    direct (to the proxy's own 127.0.0.1 port), interleaved in the same run;
//  - selector 0 with the owner lookup (sock_diag and the /proc search) for a redirected
//    connection, with the machine's process and descriptor counts, which the search scales with.
// Reports p50 and p90 in microseconds. Needs root (nftables, and only root is the counterpart).
//
//     sudo build/X/bench/websocketfilter/web_redirect_bench [connections]
#include "bench/support/report_failure.h"
#include "kext/websocketfilter/socket_info.h"
#include "platform/kernel/client/iokit_client.h"
#include "platform/kernel/socket_filter.h"
#include "platform/posix/unique_fd.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tavrel;
using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

// Takes the samples by value, so sorting leaves the caller's vector in its own order. The rank is
// cut down to a whole index with no interpolation: 1000 samples at 0.9 give 0.9 * 999 = 899.1,
// hence index 899. No samples give 0, and the fraction must lie between 0 and 1 to stay inside the
// vector.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// The plain user's side: `count` connections alternating redirected and direct, then `lookups`
// redirected ones; writes each round trip's nanoseconds (redirected first in each pair) to `out`.
[[noreturn]] void runClient(int out, std::uint16_t proxyPort, int count, int lookups) {
    // The uid goes last: once it is no longer root, the process may not clear its groups or change
    // its gid.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(9);
    }
    // As after an exec: changing uids left /proc/self owned by root, which would hide this
    // process from the search of its uid's processes.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0) {
        ::_exit(9);
    }
    sockaddr_in redirected{};
    redirected.sin_family = AF_INET;
    redirected.sin_port = htons(80);
    ::inet_pton(AF_INET, "198.51.100.10", &redirected.sin_addr);
    sockaddr_in direct{};
    direct.sin_family = AF_INET;
    direct.sin_port = htons(proxyPort);
    ::inet_pton(AF_INET, "127.0.0.1", &direct.sin_addr);
    std::vector<std::int64_t> times;
    for (int i = 0; i < count + lookups; ++i) {
        // With a count of 2000 and 500 lookups, even turns below 2000 are redirected, odd ones
        // direct, and turns 2000 to 2499 all redirected. The reader of the pipe splits the times
        // by the same parity, so the two must change together.
        const sockaddr_in& to = (i < count && i % 2 == 1) ? direct : redirected;
        const auto start = Clock::now();
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        char byte = 'x';
        // The one-byte read returns once the other side has accepted, read and answered, which is
        // what brings the accept into the measured time. The socket's creation is counted too; its
        // close comes at the end of the turn, after the clock has been read.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
            ::write(fd.get(), &byte, 1) != 1 || ::read(fd.get(), &byte, 1) != 1) {
            ::_exit(3);
        }
        times.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }
    const auto* bytes = reinterpret_cast<const char*>(times.data());
    std::size_t left = times.size() * sizeof(std::int64_t);
    // The times go out after the last connection, so that no pipe write falls inside a
    // measurement. A pipe may take part of a write, hence the loop.
    while (left > 0) {
        const ssize_t written = ::write(out, bytes, left);
        if (written <= 0) {
            ::_exit(4);
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
    ::_exit(0);
}

// Counts the numeric entries of /proc as processes and the entries of each one's fd directory,
// less "." and "..", as descriptors. A process that ends before its directory is opened still
// counts as a process, with no descriptors.
void countProcesses(int& processes, long& descriptors) {
    processes = 0;
    descriptors = 0;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        ++processes;
        DIR* fds = ::opendir(("/proc/" + std::string(entry->d_name) + "/fd").c_str());
        while (const dirent* fd = fds != nullptr ? ::readdir(fds) : nullptr) {
            descriptors += fd->d_name[0] != '.';
        }
        if (fds != nullptr) {
            ::closedir(fds);
        }
    }
    if (proc != nullptr) {
        ::closedir(proc);
    }
}

} // namespace

static int runBenchmarks(int argc, char** argv) {
    // At least 2, so that each kind of connection has a sample; an argument that is not a number
    // reads as 0 and becomes 2 as well. Below 4 the quarter rounds to no lookups, and their
    // percentiles print as 0.
    const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 2000;
    const int lookups = count / 4;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "web_redirect_bench: needs root\n");
        return 1;
    }
    // Still one thread: the whole run, and the host, live in a network namespace of their own.
    if (::unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip addr replace 198.51.100.10/32 dev lo") != 0) {
        std::perror("web_redirect_bench: private network");
        return 1;
    }
    testing::ScopedRoot root;
    auto host = testing::ChildProcess::start({TAVREL_HKB_HOST, "--ready-fd", "1"});
    if (!host || !host->waitForLine("ready", 10s)) {
        std::fprintf(stderr, "web_redirect_bench: the host did not start\n");
        return 1;
    }
    kernel::client::ServiceConnection counterpart;
    if (kernel::client::openService("com_tavrel_tervola_nke_ZTKNetsift", counterpart) != 0) {
        return 1;
    }
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the kernel picks a free one at bind, and getsockname reads it back into
    // the same structure.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener.get(), 128) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        return 1;
    }
    // Kept in host order: it is passed as a plain scalar to selector 1, and runClient turns it
    // back with htons.
    const std::uint16_t proxyPort = ntohs(at.sin_port);
    auto call = [&](std::uint32_t selector, std::vector<std::uint64_t> scalars) {
        kernel::client::MethodCall request;
        request.selector = selector;
        request.scalarInput = std::move(scalars);
        return counterpart.callMethod(request).result;
    };
    // The calls run left to right and stop at the first refusal. Selector 3 leads, as it makes
    // this process the counterpart, and selector 1 hands over the proxy's port. All are done
    // before the fork, so the redirect is set up before the client's first connect.
    if (call(3, {4, 0}) != kernel::kIOReturnSuccess || call(2, {0}) != kernel::kIOReturnSuccess ||
        call(1, {proxyPort}) != kernel::kIOReturnSuccess) {
        std::fprintf(stderr, "web_redirect_bench: the extension refused\n");
        return 1;
    }

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return 1;
    }
    // The listener is already listening, so a connect that comes before the first accept waits in
    // its queue. The child leaves through _exit inside runClient and so never runs the destructors
    // of the root, the host or the connection it shares with the parent.
    const pid_t client = ::fork();
    if (client == 0) {
        ::close(pipeEnds[0]);
        runClient(pipeEnds[1], proxyPort, count, lookups);
    }
    ::close(pipeEnds[1]);
    std::vector<double> lookupTimes;
    int found = 0;
    // Turn i here is turn i in runClient: the client opens its next connection after the answer to
    // the last, so connections arrive one at a time and in order. Both loops must run for the same
    // number of turns.
    for (int i = 0; i < count + lookups; ++i) {
        sockaddr_in peer{};
        // accept4 overwrites the length with that of the address it stored, so it is set again
        // each turn.
        length = sizeof peer;
        UniqueFd accepted(
            ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        char byte = 0;
        if (!accepted || ::read(accepted.get(), &byte, 1) != 1) {
            return 1;
        }
        // The lookup sits between reading the client's byte and answering it. The client is then
        // still blocked in its read with the socket open, so the connection has a living owner to
        // be found.
        if (i >= count) {
            const auto address = kernel::SocketAddress::ipv4(peer.sin_addr.s_addr, peer.sin_port);
            kernel::client::MethodCall request;
            request.selector = 0;
            request.structureInput = address.used();
            request.structureOutputCapacity = sizeof(hkb::socket_info);
            request.descriptor = accepted.get();
            const auto start = Clock::now();
            const auto answer = counterpart.callMethod(request);
            // Every lookup's time is kept, whether or not it found an owner; the found count
            // printed beside the percentiles tells how many did.
            lookupTimes.push_back(microseconds(Clock::now() - start));
            hkb::socket_info record{};
            // An answer of another size is not copied, which leaves the record zeroed and its pid
            // 0, and so not counted as found.
            if (answer.structureOutput.size() == sizeof record) {
                std::memcpy(&record, answer.structureOutput.data(), sizeof record);
                found += record.pid != 0;
            }
        }
        if (::write(accepted.get(), "y", 1) != 1) {
            return 1;
        }
    }
    // Sized to exactly what the client sends, one 64-bit value a connection. A long run can
    // overfill the pipe: 10000 connections and 2500 lookups make 100000 bytes, more than Linux's
    // default 64 KiB. The client then waits in its write until this loop drains it.
    std::vector<std::int64_t> times(static_cast<std::size_t>(count + lookups));
    auto* bytes = reinterpret_cast<char*>(times.data());
    std::size_t left = times.size() * sizeof(std::int64_t);
    while (left > 0) {
        const ssize_t got = ::read(pipeEnds[0], bytes, left);
        // The parent has closed its own write end, so a client that died early shows here as end
        // of file instead of a read that never returns.
        if (got <= 0) {
            return 1;
        }
        bytes += got;
        left -= static_cast<std::size_t>(got);
    }
    int status = 0;
    ::waitpid(client, &status, 0);
    std::vector<double> redirected;
    std::vector<double> direct;
    // Stops at count: the later times also contain the selector 0 call made before the answer, and
    // would inflate the redirected figures.
    for (int i = 0; i < count; ++i) {
        (i % 2 == 0 ? redirected : direct).push_back(static_cast<double>(times[i]) / 1000.0);
    }
    // Taken while the host still runs, so it is among the processes counted. The private namespace
    // covers the network alone and does not narrow what /proc lists.
    int processes = 0;
    long descriptors = 0;
    countProcesses(processes, descriptors);
    const double redirectedP50 = percentile(redirected, 0.5);
    const double directP50 = percentile(direct, 0.5);
    std::printf("connect+accept  redirected p50 %.1f us p90 %.1f us | direct p50 %.1f us p90 "
                "%.1f us | ratio p50 %.2fx (%zu each)\n",
                redirectedP50, percentile(redirected, 0.9), directP50, percentile(direct, 0.9),
                directP50 > 0 ? redirectedP50 / directP50 : 0.0, redirected.size());
    std::printf("selector 0 with owner lookup p50 %.1f us p90 %.1f us (%d of %zu found a record; "
                "%d processes, %ld descriptors on the machine)\n",
                percentile(lookupTimes, 0.5), percentile(lookupTimes, 0.9), found,
                lookupTimes.size(), processes, descriptors);
    host->terminate();
    return 0;
}

int main(int argc, char** argv) {
    return tavrel::bench::runReportingFailure([&] { return runBenchmarks(argc, argv); });
}
