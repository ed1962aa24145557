#include "platform/kernel/linux/socket_owner.h"
#include "platform/testsupport/testsupport.h"

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::kernel::host {
namespace {

const TcpFourTuple kTuple{inet_addr("198.51.100.7"), htons(50123), inet_addr("198.51.100.10"),
                          htons(80)};

// One netlink message as the kernel lays it out: header, payload, padding to 4 bytes.
void appendMessage(std::vector<std::byte>& answer, std::uint16_t type, const void* payload,
                   std::size_t size) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
    header.nlmsg_type = type;
    const std::size_t at = answer.size();
    answer.resize(at + NLMSG_SPACE(size));
    std::memcpy(answer.data() + at, &header, sizeof header);
    std::memcpy(answer.data() + at + NLMSG_HDRLEN, payload, size);
}

inet_diag_msg diagMessage(const TcpFourTuple& tuple, std::uint32_t uid, std::uint32_t inode) {
    inet_diag_msg message{};
    message.idiag_family = AF_INET;
    message.idiag_state = 1; // ESTABLISHED
    message.id.idiag_sport = tuple.localPort;
    message.id.idiag_dport = tuple.remotePort;
    message.id.idiag_src[0] = tuple.localAddress;
    message.id.idiag_dst[0] = tuple.remoteAddress;
    message.idiag_uid = uid;
    message.idiag_inode = inode;
    return message;
}

TEST(InetDiagTest, RequestNamesExactlyTheProgramsSocket) {
    const std::vector<std::byte> request = inetDiagRequest(kTuple, 7);
    ASSERT_EQ(request.size(), NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
    nlmsghdr header;
    inet_diag_req_v2 body;
    std::memcpy(&header, request.data(), sizeof header);
    std::memcpy(&body, request.data() + NLMSG_HDRLEN, sizeof body);
    EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(header.nlmsg_flags & NLM_F_DUMP, 0); // one socket, not every socket
    EXPECT_EQ(header.nlmsg_seq, 7u);
    EXPECT_EQ(body.sdiag_family, AF_INET);
    EXPECT_EQ(body.sdiag_protocol, IPPROTO_TCP);
    EXPECT_EQ(body.id.idiag_src[0], kTuple.localAddress);
    EXPECT_EQ(body.id.idiag_sport, kTuple.localPort);
    EXPECT_EQ(body.id.idiag_dst[0], kTuple.remoteAddress);
    EXPECT_EQ(body.id.idiag_dport, kTuple.remotePort);
    EXPECT_EQ(body.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
    EXPECT_EQ(body.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
}

TEST(InetDiagTest, AnswersAreReadWithinTheirBounds) {
    const inet_diag_msg found = diagMessage(kTuple, 65534, 4242);
    TcpFourTuple other = kTuple;
    other.localPort = htons(50124);
    const inet_diag_msg another = diagMessage(other, 1000, 99);
    nlmsgerr notFound{};
    notFound.error = -ENOENT;

    std::vector<std::byte> plain;
    appendMessage(plain, SOCK_DIAG_BY_FAMILY, &found, sizeof found);
    std::vector<std::byte> afterAnother;
    appendMessage(afterAnother, SOCK_DIAG_BY_FAMILY, &another, sizeof another);
    appendMessage(afterAnother, SOCK_DIAG_BY_FAMILY, &found, sizeof found);
    std::vector<std::byte> error;
    appendMessage(error, NLMSG_ERROR, &notFound, sizeof notFound);
    std::vector<std::byte> onlyAnother;
    appendMessage(onlyAnother, SOCK_DIAG_BY_FAMILY, &another, sizeof another);
    std::vector<std::byte> truncated(plain.begin(), plain.end() - 8);
    std::vector<std::byte> overlong = plain;
    overlong[0] = std::byte{0xff}; // a length beyond the bytes received
    std::vector<std::byte> shortPayload;
    appendMessage(shortPayload, SOCK_DIAG_BY_FAMILY, &found, 8);
    inet_diag_msg ipv6 = found;
    ipv6.idiag_family = AF_INET6;
    std::vector<std::byte> wrongFamily;
    appendMessage(wrongFamily, SOCK_DIAG_BY_FAMILY, &ipv6, sizeof ipv6);

    struct Case {
        const char* name;
        const std::vector<std::byte>& answer;
        bool found;
    };
    const Case cases[] = {
        {"plain", plain, true},
        {"after another socket", afterAnother, true},
        {"ENOENT", error, false},
        {"another socket only", onlyAnother, false},
        {"truncated", truncated, false},
        {"length beyond the buffer", overlong, false},
        {"payload too short", shortPayload, false},
        {"IPv6", wrongFamily, false},
        {"empty", std::vector<std::byte>{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<DiagSocket> socket = parseInetDiagAnswer(c.answer, kTuple);
        ASSERT_EQ(socket.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(socket->uid, 65534u);
            EXPECT_EQ(socket->inode, 4242u);
        }
    }
}

// A /proc tree of test processes: each with descriptors (links to "socket:[N]" or files), an
// exe link (or none) and a comm file.
class FakeProc {
  public:
    void add(Pid pid, const std::vector<std::string>& descriptors, const std::string& exe,
             const std::string& comm) {
        const std::filesystem::path process = path(pid);
        std::filesystem::create_directories(process / "fd");
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            std::filesystem::create_symlink(descriptors[i], process / "fd" / std::to_string(i));
        }
        if (!exe.empty()) {
            std::filesystem::create_symlink(exe, process / "exe");
        }
        std::ofstream(process / "comm") << comm << "\n";
    }
    // The size of `pid`'s descriptor table, as its status file tells it.
    void tableSize(Pid pid, std::size_t size) {
        std::ofstream(path(pid) / "status")
            << "Name:\tx\nPid:\t" << pid << "\nFDSize:\t" << size << "\nGroups:\t\n";
    }
    // Descriptor `number` of `pid` names `target` from now on.
    void replace(Pid pid, int number, const std::string& target) {
        const std::filesystem::path link = path(pid) / "fd" / std::to_string(number);
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);
    }
    std::filesystem::path path(Pid pid) const {
        return std::filesystem::path(dir.path()) / std::to_string(pid);
    }
    tavrel::testing::ScopedTempDir dir;
};

std::vector<std::string> files(std::size_t count) {
    return std::vector<std::string>(count, "/dev/null");
}

std::vector<std::string> sockets(ino_t first, std::size_t count) {
    std::vector<std::string> links;
    for (std::size_t i = 0; i < count; ++i) {
        links.push_back("socket:[" + std::to_string(first + i) + "]");
    }
    return links;
}

template <typename... Lists> std::vector<std::string> joined(const Lists&... lists) {
    std::vector<std::string> all;
    (all.insert(all.end(), lists.begin(), lists.end()), ...);
    return all;
}

TEST(SocketOwnerTest, FindsTheProcessHoldingTheInode) {
    FakeProc proc;
    proc.add(100, {"/dev/null", "socket:[111]"}, "/usr/bin/wget", "wget");
    proc.add(200, {"pipe:[5]", "socket:[4242]", "/tmp/x"}, "/opt/t/curl (deleted)", "curl");
    proc.add(300, {"socket:[777]"}, "", "WebKitNetworkPr");
    proc.add(400, {"socket:[4242]"}, "/usr/bin/firefox-esr", "firefox-esr");
    std::filesystem::create_directories(proc.dir.path() + "/self");
    std::ofstream(proc.dir.path() + "/uptime") << "1 1\n";
    const Uid me = ::geteuid();

    struct Case {
        ino_t inode;
        std::optional<Pid> pid;
        std::string name;
    };
    const Case cases[] = {
        {111, 100, "wget"},
        {4242, std::nullopt, "curl"},  // 200 or 400: both hold it, either is the owner
        {777, 300, "WebKitNetworkPr"}, // no exe: comm, as the kernel cut it
        {42, std::nullopt, ""},        // nobody
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inode);
        SocketOwnerSearch search(proc.dir.path());
        const std::optional<SocketOwnerProcess> owner = search.find(c.inode, me);
        if (c.name.empty()) {
            EXPECT_FALSE(owner);
            continue;
        }
        ASSERT_TRUE(owner);
        if (c.pid) {
            EXPECT_EQ(owner->pid, *c.pid);
            EXPECT_EQ(owner->name, c.name);
        } else {
            EXPECT_TRUE((owner->pid == 200 && owner->name == "curl") ||
                        (owner->pid == 400 && owner->name == "firefox-esr"));
        }
    }
    EXPECT_FALSE(SocketOwnerSearch(proc.dir.path() + "/absent").find(111, me));
}

// Every search reads at most its bound of descriptors, whoever holds how many: a socket behind
// more is not found (and so is filtered as an unknown program's), one within it is. The uid's
// own process holds a thousand descriptors and is read first; the socket is another user's.
TEST(SocketOwnerTest, ASearchReadsAtMostItsBound) {
    FakeProc proc;
    proc.add(100, joined(files(1000), sockets(5000, 1)), "/usr/bin/curl", "curl");
    proc.add(200, sockets(6000, 1), "/usr/bin/wget", "wget");
    ASSERT_EQ(::chown(proc.path(200).c_str(), 65533, 65533), 0);
    const Uid me = ::geteuid();
    struct Case {
        std::size_t bound;
        bool found;
    };
    for (const Case c : {Case{64, false}, Case{1001, false}, Case{1002, true}}) {
        SCOPED_TRACE(c.bound);
        SocketOwnerSearch search(proc.dir.path(), {.descriptorsPerSearch = c.bound});
        const auto owner = search.find(6000, me);
        EXPECT_EQ(owner.has_value(), c.found);
        EXPECT_LE(search.descriptorsRead(), c.bound);
        if (owner) {
            EXPECT_EQ(owner->pid, 200);
        }
    }
}

// A process of the uid that holds thousands of descriptors does not hide the uid's other
// programs: processes whose tables could take half the bound are walked after the others.
TEST(SocketOwnerTest, AProcessHoldingThousandsIsWalkedAfterTheUidsOthers) {
    FakeProc proc;
    proc.add(100, joined(files(3000), sockets(5000, 1)), "/usr/bin/bash", "bash");
    proc.tableSize(100, 4096);
    proc.add(200, joined(files(3), sockets(6000, 1)), "/usr/bin/curl", "curl");
    proc.tableSize(200, 64);
    proc.add(300, sockets(7000, 1), "/usr/bin/wget", "wget"); // no status: walked in turn
    const Uid me = ::geteuid();
    SocketOwnerSearch search(proc.dir.path());
    const auto curl = search.find(6000, me);
    ASSERT_TRUE(curl);
    EXPECT_EQ(curl->pid, 200);
    EXPECT_LE(search.descriptorsRead(), 4u);
    const auto wget = search.find(7000, me);
    ASSERT_TRUE(wget);
    EXPECT_EQ(wget->pid, 300);
    // The large one's own socket is still found when the bound reaches it, and not beyond.
    EXPECT_FALSE(SocketOwnerSearch(proc.dir.path()).find(5000, me));
    EXPECT_TRUE(SocketOwnerSearch(proc.dir.path(), {.descriptorsPerSearch = 4000}).find(5000, me));
}

// The process that owned a uid's last connection is looked at first for that uid alone: another
// user's socket costs nothing of it, and a pid since taken by another user's process is no guess.
TEST(SocketOwnerTest, TheLastOwnerIsLookedAtForItsOwnUidOnly) {
    FakeProc proc;
    constexpr Uid kHeavyUser = 65534;
    constexpr Uid kOtherUser = 65533;
    // The heavy user's process: many descriptors, its sockets after them.
    proc.add(100, joined(files(1000), sockets(7000, 2)), "/usr/bin/curl", "curl");
    ASSERT_EQ(::chown(proc.path(100).c_str(), kHeavyUser, kHeavyUser), 0);
    proc.add(200, joined(files(3), sockets(8000, 2)), "/usr/bin/wget", "wget");
    ASSERT_EQ(::chown(proc.path(200).c_str(), kOtherUser, kOtherUser), 0);

    SocketOwnerSearch search(proc.dir.path());
    ASSERT_TRUE(search.find(7000, kHeavyUser));
    ASSERT_TRUE(search.find(8000, kOtherUser));
    // Each user's next socket: the other user's costs its own process's descriptors alone.
    std::size_t before = search.descriptorsRead();
    const auto other = search.find(8001, kOtherUser);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->pid, 200);
    EXPECT_LE(search.descriptorsRead() - before, 5u);

    // The heavy user's last owner's pid now belongs to the other user: not looked at for the
    // heavy user's socket in another of its processes.
    proc.add(300, sockets(7100, 1), "/usr/bin/curl", "curl");
    ASSERT_EQ(::chown(proc.path(300).c_str(), kHeavyUser, kHeavyUser), 0);
    ASSERT_EQ(::chown(proc.path(100).c_str(), kOtherUser, kOtherUser), 0);
    before = search.descriptorsRead();
    const auto heavy = search.find(7100, kHeavyUser);
    ASSERT_TRUE(heavy);
    EXPECT_EQ(heavy->pid, 300);
    EXPECT_LE(search.descriptorsRead() - before, 1u);
}

// Sockets read on the way to another are remembered: a later search for one of them reads one
// descriptor, and a place that holds something else by now is not taken for it.
TEST(SocketOwnerTest, SocketsSeenOnTheWayAreFoundAgainAtOnce) {
    FakeProc proc;
    proc.add(100, joined(files(500), sockets(9000, 10)), "/usr/bin/firefox-esr", "firefox-esr");
    proc.add(200, sockets(9100, 1), "/usr/bin/wget", "wget");
    ASSERT_EQ(::chown(proc.path(200).c_str(), 65533, 65533), 0);
    const Uid me = ::geteuid();
    SocketOwnerSearch search(proc.dir.path());
    // The uid's own process first, read whole: the socket is another user's process's.
    ASSERT_TRUE(search.find(9100, me));

    const std::size_t before = search.descriptorsRead();
    const auto seen = search.find(9004, me);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->pid, 100);
    EXPECT_EQ(seen->name, "firefox-esr");
    EXPECT_EQ(search.descriptorsRead() - before, 1u);

    // Socket 9005's descriptor was closed and reused; 9005 itself passed to process 200.
    proc.replace(100, 505, "socket:[9200]");
    proc.replace(200, 0, "socket:[9005]");
    const auto moved = search.find(9005, me);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->pid, 200);
    EXPECT_EQ(moved->name, "wget");
}

TEST(SocketOwnerTest, FindsThisProcessesSocketInTheRealProc) {
    tavrel::testing::ScopedTempDir dir;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    // Root's processes before this one may hold more than a search's bound on a busy machine.
    const std::optional<SocketOwnerProcess> owner =
        SocketOwnerSearch("/proc", {.descriptorsPerSearch = std::size_t{1} << 30})
            .find(status.st_ino, ::geteuid());
    ::close(fd);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, ::getpid());
    EXPECT_EQ(owner->name, "tavrel_kernel_web_tests");
}

} // namespace
} // namespace tavrel::kernel::host
