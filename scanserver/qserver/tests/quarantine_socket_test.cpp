// The quarantine socket of the real scan server under a temporary root: lists per user through
// the file-access filter, pushes, removals and clean-up requests with their rights, and hostile
// or vanishing clients. One clean-up test runs a stand-in worker (tests/fake_agent.cpp) that lets
// it choose the order of the worker's answers; the others, the rescans and everything else run the
// real TavrelAVAgent.
// One test drives the server in process, for what only the server itself can trigger.
#include "outside/orvex/dataset/standard_test_file.h"
#include "outside/scankit/authorization.h"
#include "outside/scankit/threat_keys.h"
#include "platform/ipc/frame.h"
#include "platform/plist/codec.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/program_run.h"
#include "scanserver/app/tests/daemon_fixture.h"
#include "scanserver/qserver/quarantine_server.h"
#include "scanserver/quarantine/quarantine_data_store.h"
#include "scanserver/quarantine/tests/threat_fixtures.h"
#include "scanserver/quarantine/threat_list.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <poll.h>
#include <sys/xattr.h>

using namespace tavrel::scanserver::testing;
using tavrel::UniqueFd;
namespace process = tavrel::process;
namespace quarantine = tavrel::quarantine;
namespace kit = scankit;

namespace {

// An unprivileged uid that doubles as a gid: quarantineClient(kPlain, kPlain) and runTool(kPlain,
// ...) act with neither root's uid nor root's group. Files the tests want such a user to own are
// given to this id with chown.
constexpr uid_t kPlain = tavrel::testing::kPlainUserId;

#ifndef TAVREL_FAKE_BUNDLE_FOLDER
// Fallback for a build that names no folder. CleanupRequestsGetExactlyOneAnswer hands this bundle
// to startServer in place of kBundleFolder, which swaps the worker without touching the rest of
// the daemon.
#define TAVREL_FAKE_BUNDLE_FOLDER "qserver-fake-bundle"
#endif
#ifndef TAVREL_QUARANTINE_TOOL
// A name without a slash is looked up on the search path by setpriv and env, the two programs that
// start the tool here. A build that wants to test one particular binary defines the macro as a
// path.
#define TAVREL_QUARANTINE_TOOL "tavrel-quarantine"
#endif

// Copies the entries out, so the result outlives the message it came from. A missing list and an
// empty one both give an empty vector; a test that must tell them apart also checks
// contains("ThreatInfoList").
std::vector<pl::Dictionary> threatsOf(const pl::Dictionary& message) {
    std::vector<pl::Dictionary> threats;
    const auto list = message.find("ThreatInfoList");
    if (list != message.end() && list->second.ifArray() != nullptr) {
        for (const auto& threat : *list->second.ifArray()) {
            threats.push_back(*threat.ifDictionary());
        }
    }
    return threats;
}

// An entry that is no unsigned number becomes 0 instead of being dropped. The length and order
// stay those of the message, so a comparison with the expected vector fails visibly on a malformed
// id.
std::vector<std::uint64_t> identifiersOf(const pl::Dictionary& message) {
    std::vector<std::uint64_t> identifiers;
    const auto list = message.find("ThreatIdentifiers");
    if (list != message.end() && list->second.ifArray() != nullptr) {
        for (const auto& identifier : *list->second.ifArray()) {
            identifiers.push_back(identifier.ifUnsigned().value_or(0));
        }
    }
    return identifiers;
}

// Gives the first match, or null when no threat has the name. The pointer leads into the caller's
// vector, so pass a vector held in a variable and use the result before that vector changes or
// goes away.
const pl::Dictionary* threatNamed(const std::vector<pl::Dictionary>& threats,
                                  const std::string& name) {
    for (const auto& threat : threats) {
        if (textOf(threat, kit::QDMThreatName) == name) {
            return &threat;
        }
    }
    return nullptr;
}

// Path and location of each component, in order.
std::vector<std::pair<std::string, std::string>> componentsOf(const pl::Dictionary& threat) {
    std::vector<std::pair<std::string, std::string>> found;
    // A threat without a component list yields an empty result, not a failure. Callers rely on
    // that: the eviction test checks paths.empty() before it reads paths[0], and the clean-up test
    // asserts that root's copy is not empty.
    const auto list = threat.find(kit::QDMThreatComponents);
    if (list == threat.end() || list->second.ifArray() == nullptr) {
        return found;
    }
    for (const auto& component : *list->second.ifArray()) {
        found.emplace_back(
            textOf(*component.ifDictionary(), kit::QDMThreatComponentFilePath),
            textOf(*component.ifDictionary(), kit::QDMThreatComponentLocationInformation));
    }
    return found;
}

// Without identifiers the key "ThreatIdentifiers" is left out altogether, not sent as an empty
// list. So request("GetThreatList") holds the type alone, while request("CleanupThreats", {5, 9})
// also carries a two-element array in the given order.
pl::Dictionary request(std::string_view type, const std::vector<std::uint64_t>& identifiers = {}) {
    pl::Dictionary message{{"MessageType", std::string(type)}};
    if (!identifiers.empty()) {
        pl::Array list;
        for (const auto identifier : identifiers) {
            list.emplace_back(identifier);
        }
        message["ThreatIdentifiers"] = std::move(list);
    }
    return message;
}

// A form of this (the test's) process for "com.tavrel.cleanup": worth nothing to anyone else.
pl::Data formOfThisProcess() {
    const auto right = kit::QDMAuthorization::createAuthorizationRefWithRightInteractionAllowed(
        "com.tavrel.cleanup", false);
    EXPECT_TRUE(right);
    const auto form = right ? right->externalForm() : std::nullopt;
    EXPECT_TRUE(form);
    // When no form could be made, the expectations above have already failed the test; the filler
    // merely lets the caller build its message without handling an empty optional.
    return form.value_or(pl::Data(32, 0));
}

// True when the peer closed the socket within the time (data before the end is read away).
bool closedByPeer(int socket, std::chrono::milliseconds timeout) {
    // Waits in slices of 50 ms, so the answer comes soon after the close and the deadline is
    // overrun by about one slice at most. Data that arrives first is thrown away, which also means
    // this must not be used on a socket whose reader has to look stalled.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) {
            continue;
        }
        const ssize_t count = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        // A count of 0 is an orderly end. An error such as a reset counts as closed too, since a
        // peer that closes with unread bytes in its buffer may reset the connection; EAGAIN and
        // EINTR just mean trying again.
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
    return false;
}

// Whether the peer ended the connection, seen without reading: a reader that drains the socket
// makes progress, and a stalled reader must not.
bool hungUpWithoutReading(int socket, std::chrono::milliseconds timeout) {
    // POLLRDHUP has to be asked for, while POLLHUP is reported regardless. POLLIN is deliberately
    // absent from the events: waiting answers would otherwise wake the poll at once and end the
    // wait before the hang-up.
    pollfd entry{socket, POLLRDHUP, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0 &&
           (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
}

} // namespace

// Runs the daemon as a child process under the temporary root and talks to its quarantine socket.
// A test follows a fixed order: files and seed() first, while no daemon has the store, then
// startServer(), then clients. Clients live in clients_, and waitFor is what lets their messages
// arrive. The tests need root, because they chown files and start programs under another uid.
class QuarantineSocketTest : public DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        // Resolved after the base SetUp, and kept because startServer, quarantineClient and
        // several tests connect to this one path.
        quarantinePath_ = tavrel::paths::resolve(tavrel::paths::kQuarantineSocket);
        std::filesystem::create_directories(tavrel::paths::resolve(tavrel::paths::kProductDir));
        // The two folders differ in their own mode: 0755 lets other users through, 0700 does not.
        // A file with mode 0644 in "priv" is therefore still out of a plain user's reach. The
        // chmod after the creation sets the exact mode whatever the umask left.
        for (const auto& [folder, mode] :
             {std::pair{root_.path() + "/pub", 0755}, std::pair{root_.path() + "/priv", 0700}}) {
            std::filesystem::create_directories(folder);
            ::chmod(folder.c_str(), mode);
        }
    }

    // Returns once the socket accepts a connection, so a client made right afterwards does not
    // race the daemon's start. Tests pass another bundle to replace the worker. A failed ASSERT
    // here leaves this helper, not the calling test.
    void startServer(const std::string& bundle = kBundleFolder) {
        startDaemon({}, bundle);
        // Each try is a real root connection whose descriptor closes again at the end of the
        // expression. None of them stays in clients_, so the probes add no client that a test
        // would have to count.
        ASSERT_TRUE(waitFor([&] {
            return static_cast<bool>(
                tavrel::scanclient::IPCConnection::clientSocketForPath(quarantinePath_));
        })) << daemonLog();
    }

    // Root connects directly; another identity goes through connectAs, so that the peer the server
    // sees is that user. The returned reference stays valid while more clients are added, because
    // clients_ holds pointers, and it ends with clients_.clear().
    Client& quarantineClient(uid_t uid = 0, gid_t gid = 0) {
        UniqueFd socket =
            uid == 0 && gid == 0
                ? tavrel::scanclient::IPCConnection::clientSocketForPath(quarantinePath_)
                : connectAs(quarantinePath_, uid, gid);
        EXPECT_TRUE(socket);
        clients_.push_back(std::make_unique<Client>(std::move(socket)));
        return *clients_.back();
    }

    // Lists threats in the store while the daemon is stopped, as a root worker would report
    // them; their ids in order.
    std::vector<std::uint64_t> seed(const std::vector<pl::Dictionary>& events) {
        const auto clock = [] { return pl::Date::now(); };
        // Opens the store in the test's own process through the list class itself, so ids are
        // given out by the same code the in-process server test uses. The list is destroyed on
        // return, before startServer lets the daemon open the store.
        quarantine::QuarantineThreatList list(
            std::make_unique<quarantine::KVQQuarantineDataStore>(clock), clock,
            quarantine::systemBootTimeSource());
        std::vector<std::uint64_t> identifiers;
        for (const auto& event : events) {
            const auto identifier =
                list.handleThreatDetailsMessage(event, quarantine::WorkerPrivilege::Root);
            EXPECT_TRUE(identifier);
            // A failed event still takes a place, as 0, so that identifiers[i] goes with events[i]
            // for the tests that index the result.
            identifiers.push_back(identifier.value_or(0));
        }
        return identifiers;
    }

    // The client tool as uid 65534 in the given group; its exit status and output.
    std::pair<std::optional<process::ExitStatus>, std::string>
    runTool(gid_t gid, const std::vector<std::string>& arguments) {
        // Both ends are close-on-exec, so the tool does not inherit stray copies. It gets the
        // write end through the descriptor mapping below, as its standard output; the error output
        // is not captured.
        int pipeEnds[2];
        EXPECT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
        UniqueFd readEnd(pipeEnds[0]);
        UniqueFd writeEnd(pipeEnds[1]);
        process::LaunchOptions options;
        options.path = "/usr/bin/setpriv";
        // setpriv changes the uid and gid and clears the supplementary groups. Without
        // "--clear-groups" the tool would keep the groups of the test's root process, and the
        // result would no longer depend on the gid given here.
        options.arguments = {
            "/usr/bin/setpriv",  "--reuid",        std::to_string(kPlain), "--regid",
            std::to_string(gid), "--clear-groups", TAVREL_QUARANTINE_TOOL};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = {"TAVREL_ROOT=" + root_.path()};
        options.descriptors.push_back({writeEnd.get(), 1});
        auto tool = process::launch(options);
        EXPECT_TRUE(tool);
        // The parent's copy of the write end has to go before the reading starts. While it is open
        // the pipe has a writer, so read would never report the end and the loop below would hang
        // after the tool exits.
        writeEnd.reset();
        std::string output;
        char buffer[4096];
        std::optional<process::ExitStatus> status;
        // The daemon's loop is not ours: nothing here needs the test's loop to run.
        for (;;) {
            const ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            output.append(buffer, static_cast<std::size_t>(count));
        }
        // Waiting comes after the output has been read to its end. The other way round, a tool
        // that writes more than the pipe holds would block on its output while the test waits for
        // its exit.
        status = tool.waitForExit(std::chrono::seconds(30));
        return {status, output};
    }

    // A root client's list, asked for now.
    std::vector<pl::Dictionary> currentList() {
        // A new connection for each call, so element 0 of its "ThreatList" messages cannot be an
        // old reply left from an earlier question. On a timeout the expectation fails and the
        // result is an empty vector. The connection stays open in clients_ after the call.
        Client& reader = quarantineClient();
        reader.send(request("GetThreatList"));
        EXPECT_TRUE(waitFor([&] { return !reader.of("ThreatList").empty(); }));
        return reader.of("ThreatList").empty() ? std::vector<pl::Dictionary>{}
                                               : threatsOf(reader.of("ThreatList")[0]);
    }

    bool hasWorkerOfUser(uid_t uid) {
        // The status's real uid: a non-dumpable worker's /proc entries belong to root.
        const std::string wanted = "Uid:\t" + std::to_string(uid) + "\t";
        for (const pid_t pid : workers()) {
            // A worker that ended after workers() listed it has no status file any more; the
            // stream then yields no lines and the pid is passed over.
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(status, line);) {
                // The first number on the "Uid:" line is the real uid. The tab at the end of the
                // wanted text closes the number: for uid 65534 the text is "Uid:", tab, "65534",
                // tab, so a uid that merely begins with the same digits does not match.
                if (line.starts_with(wanted)) {
                    return true;
                }
            }
        }
        return false;
    }

    std::string pub(const std::string& name) const { return root_.path() + "/pub/" + name; }
    // With an empty name this gives the folder with its slash, "<root>/priv/". The rescan test for
    // swapped links uses that as a prefix for everything inside the folder.
    std::string priv(const std::string& name) const { return root_.path() + "/priv/" + name; }

    std::string quarantinePath_;
};

// The same two threats are read by root and by a plain user. "b2.bin" is world-readable itself but
// lies in the 0700 folder, so the plain user's copy must show "..." for its path and location
// while "b1.bin" of the same threat stays visible. Threats keep their names and number; just the
// hidden component changes.
TEST_F(QuarantineSocketTest, ListsPerUserThroughTheFileAccessFilter) {
    for (const auto& path : {pub("a.bin"), pub("b1.bin"), priv("b2.bin")}) {
        std::ofstream(path) << "x";
        ::chmod(path.c_str(), 0644);
    }
    seed({quarantine::testing::threatEvent("Trojan.A", {pub("a.bin")}),
          quarantine::testing::threatEvent("Worm.B", {pub("b1.bin"), priv("b2.bin")}, false)});
    startServer();
    Client& root = quarantineClient();
    Client& plain = quarantineClient(kPlain, kPlain);
    root.send(request("GetThreatList"));
    // Two requests during one check: two replies.
    plain.send(request("GetThreatList"));
    plain.send(request("GetThreatList"));

    ASSERT_TRUE(waitFor([&] { return !root.of("ThreatList").empty(); })) << daemonLog();
    const auto unmasked = threatsOf(root.of("ThreatList")[0]);
    ASSERT_EQ(unmasked.size(), 2u);
    ASSERT_NE(threatNamed(unmasked, "Worm.B"), nullptr);
    EXPECT_EQ(componentsOf(*threatNamed(unmasked, "Worm.B")),
              (std::vector<std::pair<std::string, std::string>>{{pub("b1.bin"), pub("b1.bin")},
                                                                {priv("b2.bin"), priv("b2.bin")}}));

    // Waits for both replies, then compares each in full, so a second request that was answered
    // without the filter or with a half-finished check would show.
    ASSERT_TRUE(waitFor([&] { return plain.of("ThreatList").size() == 2; })) << daemonLog();
    EXPECT_FALSE(hasWorkerOfUser(kPlain)) << "the daemon masks the list, not the user's worker";
    for (const auto& reply : plain.of("ThreatList")) {
        const auto threats = threatsOf(reply);
        ASSERT_EQ(threats.size(), 2u);
        ASSERT_NE(threatNamed(threats, "Trojan.A"), nullptr);
        EXPECT_EQ(componentsOf(*threatNamed(threats, "Trojan.A")),
                  (std::vector<std::pair<std::string, std::string>>{{pub("a.bin"), pub("a.bin")}}));
        ASSERT_NE(threatNamed(threats, "Worm.B"), nullptr);
        EXPECT_EQ(componentsOf(*threatNamed(threats, "Worm.B")),
                  (std::vector<std::pair<std::string, std::string>>{{pub("b1.bin"), pub("b1.bin")},
                                                                    {"...", "..."}}));
    }

    // A threat a scan finds is pushed to both, filtered for the plain user: the file is root's.
    ::chmod((scanFolder_ + "/trojan.bin").c_str(), 0600);
    Client& scanner = connect();
    scanner.send(startMessage("PUSH", {scanFolder_}));
    // Root has had one reply, so the push is its second message, index 1 below. The plain user
    // asked twice, so the push is its third, index 2. A change to the number of requests above
    // moves these indexes.
    ASSERT_TRUE(waitFor([&] { return root.of("ThreatList").size() == 2; })) << daemonLog();
    ASSERT_TRUE(waitFor([&] { return plain.of("ThreatList").size() == 3; })) << daemonLog();
    const auto pushedToRoot = threatsOf(root.of("ThreatList")[1]);
    const auto pushedToPlain = threatsOf(plain.of("ThreatList")[2]);
    ASSERT_EQ(pushedToRoot.size(), 1u);
    ASSERT_EQ(pushedToPlain.size(), 1u);
    EXPECT_EQ(componentsOf(pushedToRoot[0]).at(0).first, scanFolder_ + "/trojan.bin");
    EXPECT_EQ(componentsOf(pushedToPlain[0]).at(0),
              (std::pair<std::string, std::string>{"...", "..."}));
    // Nothing else in the plain user's copy names the file.
    EXPECT_FALSE(pushedToPlain[0].contains(kit::QDMThreatSerialisation));
    // Looks at the top-level strings; values of other types read as an empty string and pass. The
    // component array is covered by the comparison with "..." above, and the serialisation by its
    // absence.
    for (const auto& [name, value] : pushedToPlain[0]) {
        EXPECT_EQ(value.stringOr("").find("trojan.bin"), std::string::npos) << name;
    }
}

// With nothing listed there is no path to check for the plain user, and that must not leave its
// request unanswered. Both kinds of client get a reply of the same shape.
TEST_F(QuarantineSocketTest, AnEmptyListAlsoThroughTheFilter) {
    startServer();
    Client& root = quarantineClient();
    Client& plain = quarantineClient(kPlain, kPlain);
    root.send(request("GetThreatList"));
    plain.send(request("GetThreatList"));
    ASSERT_TRUE(waitFor([&] { return !root.of("ThreatList").empty(); })) << daemonLog();
    ASSERT_TRUE(waitFor([&] { return !plain.of("ThreatList").empty(); })) << daemonLog();
    for (Client* client : {&root, &plain}) {
        const auto reply = client->of("ThreatList")[0];
        // threatsOf also returns nothing for a missing key, so the presence of the key is checked
        // separately. Without this line a reply lacking its list would pass as an empty list.
        ASSERT_TRUE(reply.contains("ThreatInfoList"));
        EXPECT_TRUE(threatsOf(reply).empty());
    }
}

// Three callers without root try the same removal: a plain user with no form, an admin-group user
// with a form made by the test's process, and the tool with a form of its own. Just the last may
// succeed, and a single notification at root shows that the others had no effect.
TEST_F(QuarantineSocketTest, RemovalsNeedTheRightOfThePeerItself) {
    const auto admin = tavrel::sysinfo::adminGroupId();
    ASSERT_TRUE(admin.has_value()) << "the machine has no admin, sudo or wheel group";
    const auto identifiers = seed({quarantine::testing::threatEvent("Trojan.X", {pub("x.bin")})});
    const std::uint64_t listed = identifiers.at(0);
    startServer();
    Client& root = quarantineClient();
    // No form, and a form another process made: both ignored without a reply.
    Client& plain = quarantineClient(kPlain, kPlain);
    plain.send(request("RemoveThreats", {listed}));
    // This client is in the same admin group as the tool that succeeds below. What sets the two
    // apart is which process made the form, so group membership cannot be what refuses it.
    Client& foreign = quarantineClient(kPlain, *admin);
    auto withForeignForm = request("RemoveThreats", {listed});
    withForeignForm["AuthorizationExternalForm"] = formOfThisProcess();
    foreign.send(withForeignForm);
    tavrel::testing::waitToShowNothingHappens(300ms); // the refused requests
    ASSERT_EQ(currentList().size(), 1u) << daemonLog();

    // A plain user of the admin group, sending its own form: removed, and everyone is told.
    const auto [status, output] = runTool(*admin, {"--form", "remove", std::to_string(listed)});
    ASSERT_TRUE(status && status->exitedWith(0)) << output << daemonLog();
    EXPECT_NE(output.find("ThreatRemovedNotification: " + std::to_string(listed) +
                          " (RemovedFromQuarantineList)"),
              std::string::npos)
        << output;
    ASSERT_TRUE(waitFor([&] { return !plain.of("ThreatRemovedNotification").empty(); }));
    // Time for a late notification from one of the refused requests. The count of exactly one at
    // root means something only after this wait, because the wait above ends with the first
    // notice.
    tavrel::testing::waitToShowNothingHappens(500ms);
    ASSERT_EQ(root.of("ThreatRemovedNotification").size(), 1u)
        << "the refused requests did nothing";
    EXPECT_EQ(identifiersOf(root.of("ThreatRemovedNotification")[0]),
              std::vector<std::uint64_t>{listed});
    EXPECT_TRUE(currentList().empty());

    // Ids that are not listed count as removed.
    root.send(request("RemoveThreats", {424242, 7}));
    ASSERT_TRUE(waitFor([&] { return root.of("ThreatRemovedNotification").size() == 2; }));
    // The ids come back in the order they were asked, 424242 before 7, and the reason is the same
    // as for a threat that was listed. A client that repeats a removal thus gets the same kind of
    // answer.
    EXPECT_EQ(identifiersOf(root.of("ThreatRemovedNotification")[1]),
              (std::vector<std::uint64_t>{424242, 7}));
    EXPECT_EQ(textOf(root.of("ThreatRemovedNotification")[1], "ThreatRemovedReason"),
              "RemovedFromQuarantineList");
}

// tavrel-quarantine's wrong calls, each by its exit status and the first line it shows.
TEST_F(QuarantineSocketTest, TheToolSaysWhatWentWrongAndFails) {
    // The copy differs from the other seeded threat in its disinfectable flag, which is what the
    // "not cleaned" row needs to make the tool report a threat it asked for but did not get back.
    auto notDisinfectable = quarantine::testing::threatEvent("Plain.Stubborn", {pub("n.bin")});
    notDisinfectable[std::string(kit::QDMThreatIsDisinfectable)] = false;
    const auto seeded =
        seed({quarantine::testing::threatEvent("Trojan.T", {pub("t.bin")}), notDisinfectable});
    const std::string listed = std::to_string(seeded.at(0));
    const std::string stubborn = std::to_string(seeded.at(1));
    const std::string usage =
        "usage: tavrel-quarantine [--form] [--wait SECONDS] list | remove ID... | cleanup ID...";
    // The order of the rows matters: those up to "no id" run before a daemon exists, and the first
    // row that needs one starts it for the rest. After its name, a row says whether it needs the
    // daemon and whether it runs as the plain user, then gives the arguments, the exit status and
    // the two expected texts.
    const tavrel::testing::ToolCall calls[] = {
        {"missing daemon",
         false,
         false,
         {"list"},
         2,
         "",
         "tavrel-quarantine: the scan server TavrelAntiVirus is not running (nobody listens on "
         "its quarantine socket)"},
        {"--help", false, false, {"--help"}, 0, usage, ""},
        {"bad value",
         false,
         false,
         {"--wait", "abc", "list"},
         2,
         "",
         "tavrel-quarantine: --wait takes whole seconds from 1 to 86400, not \"abc\""},
        {"bad id",
         false,
         false,
         {"remove", "12x"},
         2,
         "",
         "tavrel-quarantine: \"12x\" is not a threat id"},
        {"no id", false, false, {"cleanup"}, 2, "", usage},
        {"id not listed",
         true,
         false,
         {"remove", "424242"},
         3,
         "",
         "tavrel-quarantine: no threat with id 424242 in the list"},
        {"refused user",
         true,
         true,
         {"remove", listed},
         4,
         "",
         "tavrel-quarantine: not allowed: only root or a holder of com.tavrel.cleanup (--form) "
         "may remove threats"},
        {"refused clean-up",
         true,
         true,
         {"cleanup", listed},
         4,
         "",
         "tavrel-quarantine: not allowed: only root or a holder of com.tavrel.cleanup (--form) "
         "may clean up threats"},
        {"not cleaned",
         true,
         false,
         {"cleanup", stubborn},
         5,
         "CleanupFinished: 0 threat(s)",
         "tavrel-quarantine: threat " + stubborn +
             " (Plain.Stubborn) was not cleaned: it cannot be disinfected (remove the file by "
             "hand, then \"remove\" it from the list)"},
        {"list", true, false, {"list"}, 0, "ThreatList: 2 threat(s)", ""},
    };
    for (const tavrel::testing::ToolCall& call : calls) {
        // Starts the daemon once. It is not stopped again between rows, so a row that expects a
        // missing daemon has to come before the first one that needs it.
        if (call.needsDaemon && !daemon_) {
            startServer();
        }
        // The root is set by env inside the command itself, so the variable goes along when
        // asPlainUser wraps the same arguments to run under the other uid.
        std::vector<std::string> argv = {"/usr/bin/env", "TAVREL_ROOT=" + root_.path(),
                                         TAVREL_QUARANTINE_TOOL};
        argv.insert(argv.end(), call.arguments.begin(), call.arguments.end());
        EXPECT_EQ(tavrel::testing::answerOf(tavrel::testing::runProgram(
                      call.asPlainUser ? tavrel::testing::asPlainUser(argv) : argv)),
                  tavrel::testing::expectedAnswerOf(call))
            << call.what;
    }
    EXPECT_EQ(currentList().size(), 2u) << "the refused requests did nothing";
}

// Follows requests through the ways they can end: nothing to do, no right, a scan that stops
// before or after the worker's answer, a client that vanishes and a worker that dies. The
// CleanupFinished messages at root are counted throughout, so the indexes below depend on the
// order of the requests.
TEST_F(QuarantineSocketTest, CleanupRequestsGetExactlyOneAnswer) {
    const auto admin = tavrel::sysinfo::adminGroupId();
    ASSERT_TRUE(admin.has_value()) << "the machine has no admin, sudo or wheel group";
    auto notDisinfectable = quarantine::testing::threatEvent("Plain.Stubborn", {pub("n.bin")});
    notDisinfectable[std::string(kit::QDMThreatIsDisinfectable)] = false;
    // The ids are picked out by position just below, so the order of these four events must match
    // indexes 0 to 3. The first also carries an event file path, which lets the end of the test
    // show that root's copy keeps that key and the plain user's loses it.
    const auto identifiers =
        seed({quarantine::testing::with(
                  quarantine::testing::threatEvent("Fake.StoppedFirst", {pub("sf.bin")}),
                  kit::QDMEventFilePath, pub("sf.bin")),
              quarantine::testing::threatEvent("Fake.StoppedAfter", {pub("sa.bin")}),
              quarantine::testing::threatEvent("Fake.Hang", {pub("h.bin")}), notDisinfectable});
    const std::uint64_t stoppedFirst = identifiers[0];
    const std::uint64_t stoppedAfter = identifiers[1];
    const std::uint64_t hang = identifiers[2];
    const std::uint64_t stubborn = identifiers[3];
    startServer(TAVREL_FAKE_BUNDLE_FOLDER);
    Client& root = quarantineClient();

    // Nothing disinfectable: answered at once, and no worker is started for it.
    root.send(request("CleanupThreats", {stubborn, 999}));
    ASSERT_TRUE(waitFor([&] { return root.of("CleanupFinished").size() == 1; })) << daemonLog();
    EXPECT_TRUE(threatsOf(root.of("CleanupFinished")[0]).empty());
    // An empty list alone does not say how a request ended: the failed request at the end of this
    // test has one too. The absence of "CleanupFailed" marks this as a finished request with
    // nothing to clean.
    EXPECT_FALSE(root.of("CleanupFinished")[0].contains("CleanupFailed"));
    EXPECT_TRUE(workers().empty());

    // Without the right (no form, or another process's form): ignored without a reply.
    Client& plain = quarantineClient(kPlain, kPlain);
    plain.send(request("CleanupThreats", {stoppedFirst}));
    Client& foreign = quarantineClient(kPlain, *admin);
    auto withForeignForm = request("CleanupThreats", {stoppedFirst});
    withForeignForm["AuthorizationExternalForm"] = formOfThisProcess();
    foreign.send(withForeignForm);

    // The clean-up scan's "ScanStopped" before and after the worker's answer: one reply each.
    root.send(request("CleanupThreats", {stoppedFirst}));
    root.send(request("CleanupThreats", {stoppedAfter}));
    ASSERT_TRUE(waitFor([&] { return root.of("CleanupFinished").size() == 3; })) << daemonLog();
    // A condition that stays false turns waitFor into a plain wait during which messages still
    // arrive. A second reply to one of the two requests would come in here and break the count of
    // three.
    waitFor([] { return false; }, 500ms);
    const auto replies = root.of("CleanupFinished");
    ASSERT_EQ(replies.size(), 3u);
    // Two different identifiers in the set prove that the replies belong to the two requests; two
    // replies to one request would leave a single entry. The loop starts at 1 because reply 0 is
    // the empty answer from above.
    std::set<std::string> requestIDs;
    for (std::size_t index = 1; index < replies.size(); ++index) {
        requestIDs.insert(textOf(replies[index], "ScanIdentifier"));
        EXPECT_FALSE(replies[index].contains("CleanupFailed"));
        ASSERT_EQ(threatsOf(replies[index]).size(), 1u);
    }
    EXPECT_EQ(requestIDs.size(), 2u);
    EXPECT_EQ(textOf(threatsOf(replies[1])[0], kit::QDMThreatName), "Fake.StoppedFirst");
    EXPECT_EQ(textOf(threatsOf(replies[2])[0], kit::QDMThreatName), "Fake.StoppedAfter");
    EXPECT_TRUE(plain.of("CleanupFinished").empty());
    EXPECT_TRUE(foreign.of("CleanupFinished").empty());
    // The handled threats' events went through the scan dispatch: disinfected, they left.
    ASSERT_TRUE(waitFor([&] { return root.of("ThreatRemovedNotification").size() == 2; }));
    for (const auto& notice : root.of("ThreatRemovedNotification")) {
        EXPECT_EQ(textOf(notice, "ThreatRemovedReason"), "NoLongerExists");
    }
    // Removal follows the order of the clean-ups, so the first notice carries the first threat's
    // id alone. The two are not gathered into one message.
    EXPECT_EQ(identifiersOf(root.of("ThreatRemovedNotification")[0]),
              std::vector<std::uint64_t>{stoppedFirst});
    // Their final dictionaries came first: whole to root, to the others without what names the
    // file.
    ASSERT_TRUE(waitFor([&] { return plain.of("ThreatList").size() == 2; }));
    // This is root's first "ThreatList" message, although it asked for none: it is a push. The
    // plain user got the same push, so index 0 on both sides speaks of the same threat.
    const auto finalForRoot = threatsOf(root.of("ThreatList").at(0));
    const auto finalForPlain = threatsOf(plain.of("ThreatList")[0]);
    ASSERT_EQ(finalForRoot.size(), 1u);
    ASSERT_EQ(finalForPlain.size(), 1u);
    EXPECT_EQ(textOf(finalForRoot[0], kit::QDMEventFilePath), pub("sf.bin"));
    EXPECT_FALSE(componentsOf(finalForRoot[0]).empty());
    EXPECT_EQ(textOf(finalForPlain[0], kit::QDMThreatName), "Fake.StoppedFirst");
    EXPECT_FALSE(finalForPlain[0].contains(kit::QDMThreatComponents));
    EXPECT_FALSE(finalForPlain[0].contains(kit::QDMEventFilePath));

    // A client that vanishes mid-clean-up, then the root worker killed: the other request
    // fails, and the server serves on.
    auto vanishing = std::make_unique<Client>(
        tavrel::scanclient::IPCConnection::clientSocketForPath(quarantinePath_));
    // Both clients ask for the same threat, so one worker holds two waiting requests when it dies.
    // One of them has lost its client by then, and handling it must not keep the other from its
    // answer.
    vanishing->send(request("CleanupThreats", {hang}));
    root.send(request("CleanupThreats", {hang}));
    // Lets both requests reach the daemon and the worker start. Without the pause the client could
    // vanish, or the worker be looked for, before there is a clean-up to interrupt.
    waitFor([] { return false; }, 300ms);
    vanishing.reset();
    // Exactly one worker must run, or front() below could pick the wrong process to kill.
    ASSERT_EQ(workers().size(), 1u);
    ASSERT_EQ(::kill(workers().front(), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return root.of("CleanupFinished").size() == 4; })) << daemonLog();
    const auto failed = root.of("CleanupFinished")[3];
    EXPECT_TRUE(failed.contains("CleanupFailed"));
    EXPECT_TRUE(threatsOf(failed).empty());
    const auto rest = currentList();
    // Four threats were seeded and two were disinfected, which leaves the hanging one and the one
    // that cannot be disinfected. A clean-up that failed must not take its threat off the list.
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_NE(threatNamed(rest, "Fake.Hang"), nullptr);
}

// Opens several misbehaving connections at once and then checks that ordinary clients, root and
// plain, are still answered. The raw sockets are used on purpose: a Client would read its answers,
// and the stalled cases depend on nobody reading.
TEST_F(QuarantineSocketTest, HostileClientsHoldNoOtherClient) {
    std::vector<pl::Dictionary> many;
    for (int index = 0; index < 60; ++index) {
        // The 200-character names make a full list large. Sixty threats carry over 12,000 bytes of
        // paths, so the 40 unread replies asked for below come to more than 480,000 bytes, enough
        // to stop on a socket nobody reads. The files need not exist for root's list.
        many.push_back(
            quarantine::testing::threatEvent("Trojan.Many" + std::to_string(index),
                                             {pub(std::string(200, 'p') + std::to_string(index))}));
    }
    seed(many);
    startServer();

    // Garbage, and a length far beyond the cap: those connections end.
    UniqueFd garbage = tavrel::scanclient::IPCConnection::clientSocketForPath(quarantinePath_);
    // A frame of 64 bytes that are no property list.
    std::string noise = std::string("\0\0\0\x40", 4) + std::string(64, '\0');
    // Starts behind the four length bytes, which must keep saying 64 so that the frame is complete
    // and the decoder is what rejects it. The formula gives the same bytes on every run.
    for (std::size_t index = 4; index < noise.size(); ++index) {
        noise[index] = static_cast<char>(index * 7919 % 251);
    }
    ASSERT_EQ(::write(garbage.get(), noise.data(), noise.size()),
              static_cast<ssize_t>(noise.size()));
    UniqueFd huge = tavrel::scanclient::IPCConnection::clientSocketForPath(quarantinePath_);
    // Read as a big-endian length this announces 2,147,483,647 bytes. No body follows, so the
    // server has to end the connection on the header alone; waiting for the announced bytes would
    // leave it open.
    const unsigned char header[4] = {0x7f, 0xff, 0xff, 0xff};
    ASSERT_EQ(::write(huge.get(), header, 4), 4);
    // A reader that stops reading: its answers fill the socket, and the server gives it up.
    UniqueFd stalled = tavrel::scanclient::IPCConnection::clientSocketForPath(quarantinePath_);
    const auto frame = tavrel::ipc::encodeFrame(pl::Value(request("GetThreatList")));
    ASSERT_TRUE(frame);
    // Repeats one encoded request without gaps, so a single write delivers many frames and the
    // server has to find the borders between them itself.
    const auto burstOf = [&](int count) {
        std::vector<std::uint8_t> burst;
        for (int index = 0; index < count; ++index) {
            burst.insert(burst.end(), frame->begin(), frame->end());
        }
        return burst;
    };
    const auto stalledBurst = burstOf(40);
    ASSERT_EQ(::write(stalled.get(), stalledBurst.data(), stalledBurst.size()),
              static_cast<ssize_t>(stalledBurst.size()));
    // A plain user's flood that does not read: its requests wait for one check at a time.
    UniqueFd flood = connectAs(quarantinePath_, kPlain, kPlain);
    const auto floodBurst = burstOf(5000);
    ASSERT_EQ(::write(flood.get(), floodBurst.data(), floodBurst.size()),
              static_cast<ssize_t>(floodBurst.size()));

    // Messages without a type are logged and ignored; the connection serves on.
    Client& careless = quarantineClient();
    // An empty message, then one with identifiers but no type, then a proper request on the same
    // connection. The reply to the third shows that the first two did not end the connection or
    // upset its framing.
    careless.send({});
    careless.send({{"ThreatIdentifiers", pl::Array{pl::Value(1)}}});
    careless.send(request("GetThreatList"));
    ASSERT_TRUE(waitFor([&] { return !careless.of("ThreatList").empty(); }, 10s)) << daemonLog();
    // This client connected after the stalled reader and the flood had queued their requests, yet
    // it gets the full list within 10 seconds. That is the point of the test: their backlog does
    // not hold it up.
    EXPECT_EQ(threatsOf(careless.of("ThreatList")[0]).size(), 60u);
    EXPECT_NE(daemonLog().find("bad message"), std::string::npos);
    EXPECT_FALSE(careless.terminated);

    EXPECT_TRUE(closedByPeer(garbage.get(), 5s));
    EXPECT_TRUE(closedByPeer(huge.get(), 5s));
    // The same uid as the flood, on a connection of its own. The checks for one user take turns,
    // so this request may have to wait, but thousands queued on another connection must not shut
    // it out; hence the longer limit.
    Client& meanwhile = quarantineClient(kPlain, kPlain);
    meanwhile.send(request("GetThreatList"));
    ASSERT_TRUE(waitFor([&] { return !meanwhile.of("ThreatList").empty(); }, 20s)) << daemonLog();
    EXPECT_TRUE(hungUpWithoutReading(stalled.get(), 20s)) << "the stalled reader was given up";

    // Connections per plain user are capped; root still gets in.
    std::vector<UniqueFd> more;
    // Opens 70 connections as the plain user: the first is returned and the other 69 go into
    // "more". They come on top of "flood" and "meanwhile", which are still open.
    UniqueFd first = connectAs(quarantinePath_, kPlain, kPlain, 70, &more);
    ASSERT_TRUE(first);
    ASSERT_EQ(more.size(), 69u);
    // Refused connections end at once: look at all of them for a while.
    waitFor([] { return false; }, 500ms);
    int refused = 0;
    for (const auto& socket : more) {
        pollfd entry{socket.get(), POLLIN, 0};
        char byte = 0;
        // A refused connection is readable with nothing to read, so recv gives 0. An accepted one
        // stays silent, because it has sent no request, and poll returns 0 for it.
        refused += ::poll(&entry, 1, 0) == 1 && ::recv(socket.get(), &byte, 1, MSG_DONTWAIT) == 0;
    }
    // Two connections of this user were open, and 62 more fit before the cap of 64 is reached. Of
    // the 70 new ones 8 are therefore turned away. They are among the later ones, which is why
    // counting in "more" without "first" is enough.
    EXPECT_EQ(refused, 70 - 62) << "two plain connections were open already";
    EXPECT_EQ(currentList().size(), 60u);
}

// What a client has been told about must already be stored. The daemon is killed right after the
// push, with no chance to write on its way out, and the new one must list the same threat under
// the same id.
TEST_F(QuarantineSocketTest, AListedThreatSurvivesSigkill) {
    startServer();
    Client& watcher = quarantineClient();
    Client& scanner = connect();
    scanner.send(startMessage("KILLED", {scanFolder_}));
    ASSERT_TRUE(waitFor([&] { return !watcher.of("ThreatList").empty(); })) << daemonLog();
    const auto pushed = threatsOf(watcher.of("ThreatList")[0]);
    ASSERT_EQ(pushed.size(), 1u);
    // Ends the references "watcher" and "scanner", so neither may be used after this line.
    // "pushed" holds copies and stays usable for the comparison at the end.
    clients_.clear();
    daemon_.signal(SIGKILL);
    ASSERT_TRUE(daemon_.waitForExit(10s));
    // Drops the handle of the dead process before startServer launches the next daemon over the
    // same root and store.
    daemon_ = process::ChildProcess();
    startServer();
    const auto listed = currentList();
    ASSERT_EQ(listed.size(), 1u) << daemonLog();
    EXPECT_EQ(textOf(listed[0], kit::QDMThreatName), textOf(pushed[0], kit::QDMThreatName));
    EXPECT_EQ(listed[0].at("ThreatId"), pushed[0].at("ThreatId"));
}

// The server in this process, over its real socket: what only the server triggers.
TEST_F(QuarantineSocketTest, ServerRemovalsAndRelays) {
    // No daemon is started in this test, so the folder of the run files has to be made here before
    // the server sets up its socket.
    std::filesystem::create_directories(tavrel::paths::resolve(tavrel::paths::kRunDir));
    const auto clock = [] { return pl::Date::now(); };
    quarantine::QuarantineThreatList list(
        std::make_unique<quarantine::KVQQuarantineDataStore>(clock), clock,
        quarantine::systemBootTimeSource());
    tavrel::scanserver::ScanWorkerPool pool(loop_);
    // The server shares the test's loop with the clients, so it makes progress only while waitFor
    // runs that loop. Being declared last, it is also destroyed first, before the pool and the
    // list it refers to.
    tavrel::qserver::KVQQuarantineServer server(loop_, list, pool, {});
    // The link by which a change in the list becomes a message: removeThreats is called on the
    // list below, and the server as its listener passes it on to the connections.
    list.setListener(&server);
    server.startServer();
    Client& root = quarantineClient();
    Client& plain = quarantineClient(kPlain, kPlain);
    // A connected socket does not yet mean that the server has accepted it. Waiting for both
    // connections keeps the announcement below from being sent before one of them is known.
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 2; }));

    // A removal of nothing by the server is still announced.
    list.removeThreats({}, quarantine::RemovalRequester::Server);
    for (Client* client : {&root, &plain}) {
        ASSERT_TRUE(waitFor([&] { return !client->of("ThreatRemovedNotification").empty(); }));
        const auto notice = client->of("ThreatRemovedNotification")[0];
        EXPECT_TRUE(identifiersOf(notice).empty());
        EXPECT_EQ(textOf(notice, "ThreatRemovedReason"), "NoLongerExists");
    }
    // Relays reach root connections only.
    server.sendToRootConnections({{"DeviceControlEventKey", pl::Array{}}});
    ASSERT_TRUE(waitFor([&] {
        return !root.messages.empty() && root.messages.back().contains("DeviceControlEventKey");
    }));
    waitFor([] { return false; }, 200ms);
    // The one message is the removal notice from above. Root has the relay by now, and the extra
    // 200 ms give a wrongly addressed copy time to arrive before the count.
    EXPECT_EQ(plain.messages.size(), 1u);

    // The listener is taken off before the server stops, so a later change in the list cannot call
    // into a server that is shutting down or gone.
    list.setListener(nullptr);
    server.stopServer();
    EXPECT_FALSE(std::filesystem::exists(quarantinePath_));
    ASSERT_TRUE(waitFor([&] { return root.terminated && plain.terminated; }));
}

// The clean-up and the rescan with the real worker: the daemon's data set also knows the standard
// test file, which its engine disinfects (the file is truncated).
class QuarantineRealWorkerTest : public QuarantineSocketTest {
  protected:
    void SetUp() override {
        QuarantineSocketTest::SetUp();
        // Two signatures that differ in one respect: the standard test file has
        // "disinfect=truncate", the trojan has no disinfection. The tests thus get one threat that
        // can be cleaned and one that cannot from the same scan. The set is written before
        // startServer, so the worker finds it when it starts.
        orvex::dataset::Description description;
        description.files.push_back(
            {"main.jdf",
             "",
             "",
             {orvex::dataset::standardTestFileSignature() + ";disinfect=truncate",
              "threat|Trojan.Plain|pattern:" + orvex::dataset::hex(kTrojanMarker) + "|"}});
        std::string error;
        ASSERT_TRUE(orvex::dataset::writeDataSet(description, root_.path(), &error)) << error;
        testFile_ = pub("standard.com");
        std::ofstream(testFile_, std::ios::binary) << orvex::dataset::standardTestFile();
        trojanFile_ = pub("trojan.bin");
        // The marker sits between "head " and " tail", 10 characters besides the marker. The
        // clean-up test adds up the same length to show that this file was left alone.
        std::ofstream(trojanFile_) << "head " << kTrojanMarker << " tail";
        for (const auto& path : {testFile_, trojanFile_}) {
            ::chmod(path.c_str(), 0644);
        }
    }

    // A root scan of the public folder, its threats as pushed to `watcher`, by name.
    std::map<std::string, pl::Dictionary> scanPublicFolder(Client& watcher) {
        // Needs a watcher that is connected before the scan, since the threats reach it as pushes.
        // It should be a root client, for whom paths and details are not masked.
        Client& scanner = connect();
        scanner.send(startMessage("LISTED", {root_.path() + "/pub"}));
        EXPECT_TRUE(waitFor([&] { return !scanner.of("ScanStopped").empty(); })) << daemonLog();
        // Collects over repeated looks: each try goes through the pushes again, and a name seen
        // before is overwritten by its latest dictionary. It therefore does not matter whether the
        // two threats come in one message or in two, or whether they arrive after the scan's own
        // end on the other connection.
        std::map<std::string, pl::Dictionary> found;
        EXPECT_TRUE(waitFor([&] {
            for (const auto& push : watcher.of("ThreatList")) {
                for (const auto& threat : threatsOf(push)) {
                    found[textOf(threat, kit::QDMThreatName)] = threat;
                }
            }
            return found.size() == 2;
        })) << daemonLog();
        return found;
    }

    std::string testFile_;
    std::string trojanFile_;
};

TEST_F(QuarantineRealWorkerTest, CleanupDisinfectsTheListedThreatAndAnswersOnce) {
    startServer();
    Client& root = quarantineClient();
    const auto listed = scanPublicFolder(root);
    ASSERT_EQ(listed.size(), 2u);
    // These refer into "listed", which is const and lives to the end of the test. The ids are read
    // from it because the daemon gives them out during the scan.
    const pl::Dictionary& standard = listed.at("Test-File/Standard");
    const pl::Dictionary& trojan = listed.at("Trojan.Plain");
    ASSERT_EQ(standard.at(std::string(kit::QDMThreatIsDisinfectable)), pl::Value(true));
    ASSERT_NE(trojan.find(kit::QDMThreatIsDisinfectable)->second, pl::Value(true));
    const std::uint64_t standardID = standard.at("ThreatId").ifUnsigned().value_or(0);
    const std::uint64_t trojanID = trojan.at("ThreatId").ifUnsigned().value_or(0);
    // Marks the end of the pushes that belong to the scan. Used as an index further down, it
    // points at the first push that came after, which must be the cleaned threat's final
    // dictionary.
    const auto pushesBefore = root.of("ThreatList").size();

    // Nothing disinfectable: an empty answer at once.
    const auto asked = std::chrono::steady_clock::now();
    root.send(request("CleanupThreats", {trojanID}));
    ASSERT_TRUE(waitFor([&] { return root.of("CleanupFinished").size() == 1; }, 30s))
        << daemonLog();
    // The wait above allows 30 seconds, so this separate bound is what proves "at once". An answer
    // that first had to wait for a worker's scan could pass the wait and still fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(threatsOf(root.of("CleanupFinished")[0]).empty());
    EXPECT_FALSE(root.of("CleanupFinished")[0].contains("CleanupFailed"));

    // A plain user without a form: ignored, the file untouched.
    Client& plain = quarantineClient(kPlain, kPlain);
    plain.send(request("CleanupThreats", {standardID}));
    waitFor([] { return false; }, 500ms);
    EXPECT_TRUE(plain.of("CleanupFinished").empty());
    // Checked on the file and not just by the missing answer, because a request that was carried
    // out without a reply would look the same on the socket.
    EXPECT_EQ(std::filesystem::file_size(testFile_), orvex::dataset::standardTestFile().size());
    EXPECT_EQ(currentList().size(), 2u);

    // Root: the real worker disinfects the file and answers once with the threat's details.
    root.send(request("CleanupThreats", {standardID, trojanID}));
    ASSERT_TRUE(waitFor([&] { return root.of("CleanupFinished").size() == 2; }, 20s))
        << daemonLog();
    waitFor([] { return false; }, 500ms);
    ASSERT_EQ(root.of("CleanupFinished").size(), 2u) << "exactly one answer";
    const auto answer = root.of("CleanupFinished")[1];
    EXPECT_FALSE(answer.contains("CleanupFailed"));
    const auto handled = threatsOf(answer);
    // Two ids were asked for and one threat comes back: the trojan cannot be disinfected, so it is
    // left out of the answer without making the request a failure.
    ASSERT_EQ(handled.size(), 1u);
    for (const auto& threat : handled) {
        EXPECT_EQ(textOf(threat, kit::QDMThreatName), "Test-File/Standard");
        EXPECT_EQ(componentsOf(threat).at(0).first, testFile_);
    }
    const auto actionsList = handled.front().find(kit::QDMThreatActions);
    ASSERT_NE(actionsList, handled.front().end());
    ASSERT_NE(actionsList->second.ifArray(), nullptr);
    std::vector<std::int64_t> actions;
    for (const auto& action : *actionsList->second.ifArray()) {
        // A value that is no integer becomes -1, so it stays in the list and breaks the comparison
        // below, which wants exactly one action and nothing beside it.
        actions.push_back(action.integerOr(-1));
    }
    EXPECT_EQ(actions, std::vector<std::int64_t>{kit::QDMThreatActionDisinfected});
    EXPECT_EQ(std::filesystem::file_size(testFile_), 0u) << "disinfected";

    // The threat was resolved: its final dictionary pushed, then it left as gone.
    ASSERT_TRUE(waitFor([&] { return !root.of("ThreatRemovedNotification").empty(); }, 10s))
        << daemonLog();
    const auto notice = root.of("ThreatRemovedNotification")[0];
    EXPECT_EQ(identifiersOf(notice), std::vector<std::uint64_t>{standardID});
    EXPECT_EQ(textOf(notice, "ThreatRemovedReason"), "NoLongerExists");
    // Guards the index in the next line: there must be at least one push more than before the
    // clean-up.
    ASSERT_GT(root.of("ThreatList").size(), pushesBefore);
    const auto resolved = threatsOf(root.of("ThreatList")[pushesBefore]);
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].at("ThreatId"), standard.at("ThreatId"));
    const auto rest = currentList();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(textOf(rest[0], kit::QDMThreatName), "Trojan.Plain");
    EXPECT_EQ(std::filesystem::file_size(trojanFile_),
              std::string("head  tail").size() + kTrojanMarker.size());
}

// One file is deleted behind the daemon's back and the other left in place. The rescan must drop
// the first threat and keep the second, so it has to judge each entry by its file instead of
// clearing the list.
TEST_F(QuarantineRealWorkerTest, ARescanRequestOnTheSocketRemovesThreatsWhoseFileIsGone) {
    startServer();
    Client& root = quarantineClient();
    const auto listed = scanPublicFolder(root);
    ASSERT_EQ(listed.size(), 2u);
    const std::uint64_t trojanID =
        listed.at("Trojan.Plain").at("ThreatId").ifUnsigned().value_or(0);
    // The file goes before the rescan is asked for; the listed threat still names its old path,
    // and that difference is what the rescan has to find.
    ASSERT_TRUE(std::filesystem::remove(trojanFile_));

    // Anyone may ask: here a plain user without a form.
    Client& plain = quarantineClient(kPlain, kPlain);
    plain.send(request("com.tavrel.kvq.qm.rescan"));
    // Watched at root although the plain user asked: the outcome of a rescan is announced to the
    // other connections as well, and the notice at the plain client is awaited separately below.
    ASSERT_TRUE(waitFor([&] { return !root.of("ThreatRemovedNotification").empty(); }, 20s))
        << daemonLog();
    const auto notice = root.of("ThreatRemovedNotification")[0];
    EXPECT_EQ(identifiersOf(notice), std::vector<std::uint64_t>{trojanID});
    EXPECT_EQ(textOf(notice, "ThreatRemovedReason"), "NoLongerExists");
    ASSERT_TRUE(waitFor([&] { return !plain.of("ThreatRemovedNotification").empty(); }, 30s));
    const auto rest = currentList();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(textOf(rest[0], kit::QDMThreatName), "Test-File/Standard");
}

// A threat listed without its serialisation goes to the worker's clean-up scan instead of its
// executor: the same single answer, the file disinfected and the threat gone.
TEST_F(QuarantineRealWorkerTest, AThreatWithoutSerialisationIsCleanedByTheCleanupScan) {
    // The seeded event names the real test file made in SetUp and the name its signature reports.
    // The clean-up has to find the threat again in that file, so both must agree with the data
    // set.
    const std::uint64_t seeded =
        seed({quarantine::testing::threatEvent("Test-File/Standard", {testFile_})}).at(0);
    startServer();
    Client& root = quarantineClient();
    root.send(request("CleanupThreats", {seeded}));
    ASSERT_TRUE(waitFor([&] { return !root.of("CleanupFinished").empty(); }, 20s)) << daemonLog();
    waitFor([] { return false; }, 500ms);
    ASSERT_EQ(root.of("CleanupFinished").size(), 1u) << "exactly one answer";
    const auto answer = root.of("CleanupFinished")[0];
    EXPECT_FALSE(answer.contains("CleanupFailed"));
    const auto handled = threatsOf(answer);
    ASSERT_EQ(handled.size(), 1u);
    for (const auto& threat : handled) {
        EXPECT_EQ(textOf(threat, kit::QDMThreatName), "Test-File/Standard");
    }
    // The answer could be right while the file was not touched, so the truncation is checked on
    // disk as well.
    EXPECT_EQ(std::filesystem::file_size(testFile_), 0u) << "disinfected";
    ASSERT_TRUE(waitFor([&] { return !root.of("ThreatRemovedNotification").empty(); }, 10s))
        << daemonLog();
    EXPECT_EQ(identifiersOf(root.of("ThreatRemovedNotification")[0]),
              std::vector<std::uint64_t>{seeded});
    EXPECT_EQ(textOf(root.of("ThreatRemovedNotification")[0], "ThreatRemovedReason"),
              "NoLongerExists");
    EXPECT_TRUE(currentList().empty());
}

// A plain user's scan fills the list with its own threats: they push out that user's oldest,
// never root's; root's next threat pushes out a user's.
TEST_F(QuarantineSocketTest, OneUsersThreatsNeverEvictAnothers) {
    std::ofstream(priv("root.bin")) << "x";
    const std::uint64_t rootThreat =
        seed({quarantine::testing::threatEvent("Root.Kept", {priv("root.bin")})}).at(0);
    // The folder and the files in it belong to the plain user. What that user's worker reports
    // counts for the user's own files, so files left to root would not fill the list.
    const std::string mine = root_.path() + "/mine";
    std::filesystem::create_directories(mine);
    ASSERT_EQ(::chown(mine.c_str(), kPlain, kPlain), 0);
    // Must be greater than kMaximumListedThreats, or the user's threats would not fill the list
    // and nothing would be pushed out. Keep it above that limit when the limit changes.
    constexpr int kUserFiles = 210;
    for (int index = 0; index < kUserFiles; ++index) {
        const std::string path = mine + "/infected-" + std::to_string(index) + ".bin";
        std::ofstream(path) << "head " << kTrojanMarker << " tail";
        ASSERT_EQ(::chown(path.c_str(), kPlain, kPlain), 0);
    }
    startServer();
    Client& root = quarantineClient();
    Client& scanner = connect(kPlain, kPlain);
    scanner.send(startMessage("MINE", {mine}, kPlain));
    ASSERT_TRUE(waitFor([&] { return !scanner.of("ScanStopped").empty(); }, 120s)) << daemonLog();

    const auto listed = currentList();
    std::size_t usersThreats = 0;
    bool rootKept = false;
    for (const auto& threat : listed) {
        const auto paths = componentsOf(threat);
        // A prefix test: rfind with start position 0 can match at the very beginning alone. Root's
        // client reads unmasked paths, so a threat counts as the user's when its first component
        // lies in the user's folder.
        usersThreats += !paths.empty() && paths[0].first.rfind(mine, 0) == 0 ? 1 : 0;
        rootKept = rootKept || threat.at("ThreatId").ifUnsigned() == rootThreat;
    }
    EXPECT_EQ(listed.size(), quarantine::kMaximumListedThreats);
    EXPECT_TRUE(rootKept) << "root's threat was pushed out by the user's";
    // A full list minus one: the one place is root's seeded threat, and the rest are the user's.
    // The user's surplus threats had to replace older ones of the same user.
    EXPECT_EQ(usersThreats, quarantine::kMaximumListedThreats - 1);
    // Being on the list at the end is not enough. A notice with root's id would mean that clients
    // had been told it was gone in between.
    for (const auto& notice : root.of("ThreatRemovedNotification")) {
        for (const auto identifier : identifiersOf(notice)) {
            EXPECT_NE(identifier, rootThreat);
        }
    }

    // Root's scan finds root's file: a user's threat makes room, root's stay.
    Client& rootScanner = connect();
    rootScanner.send(startMessage("ROOTS", {scanFolder_}));
    ASSERT_TRUE(waitFor([&] { return !rootScanner.of("ScanStopped").empty(); })) << daemonLog();
    // Counts the threats outside the user's folder: the seeded "root.bin" and the one root's scan
    // finds make 2. With the list still at its limit, the new one must have taken the place of a
    // user's threat.
    std::size_t rootsThreats = 0;
    const auto after = currentList();
    for (const auto& threat : after) {
        const auto paths = componentsOf(threat);
        rootsThreats += !paths.empty() && paths[0].first.rfind(mine, 0) != 0 ? 1 : 0;
    }
    EXPECT_EQ(after.size(), quarantine::kMaximumListedThreats);
    EXPECT_EQ(rootsThreats, 2u);
}

#ifndef TAVREL_HOSTILE_BUNDLE_FOLDER
// Fallback like the one for the fake bundle. The worker in this bundle replaces itself with the
// real one under root and follows the files in "<root>/hostile" under another uid.
#define TAVREL_HOSTILE_BUNDLE_FOLDER "qserver-hostile-bundle"
#endif

// The daemon whose plain users' workers obey their user (tests/hostile_agent.cpp).
class QuarantineHostileWorkerTest : public QuarantineSocketTest {
  protected:
    void SetUp() override {
        QuarantineSocketTest::SetUp();
        hostile_ = root_.path() + "/hostile";
        std::filesystem::create_directories(hostile_);
        ::chmod(hostile_.c_str(), 0755);
        // Made in advance and given to the plain user, because the folder is root's with mode 0755
        // and the worker could not create the file there. An empty "asked" then means that nobody
        // asked, not that the worker failed to write.
        ASSERT_TRUE(std::ofstream(hostile_ + "/asked").good());
        ASSERT_EQ(::chown((hostile_ + "/asked").c_str(), kPlain, kPlain), 0);
        own_ = root_.path() + "/own";
        std::filesystem::create_directories(own_);
        ASSERT_EQ(::chown(own_.c_str(), kPlain, kPlain), 0);
    }

    void startHostileServer() { startServer(TAVREL_HOSTILE_BUNDLE_FOLDER); }

    // The messages the user's worker sends for its next scan.
    void plan(const pl::Array& messages) {
        // Binary because the worker hands the file's bytes to the property list decoder as they
        // are. The agent sends the dictionaries in array order and puts the running scan's
        // identifier in place of "$SCAN".
        const auto encoded = pl::encode(pl::Value(messages), pl::Format::Binary);
        ASSERT_TRUE(encoded);
        // Opening the file empties it, so a plan replaces the one before. The stream is a
        // temporary that closes at the end of the statement, so the plan is complete on disk
        // before the next scan starts.
        std::ofstream(hostile_ + "/plan", std::ios::binary)
            .write(reinterpret_cast<const char*>(encoded.bytes->data()),
                   static_cast<std::streamsize>(encoded.bytes->size()));
    }

    // Runs one scan of the plain user, its worker following the plan.
    void plainScan(const std::string& identifier) {
        // The worker sends "ScanStopped" after the last message of the plan, on the same
        // connection. Once it reaches the scanner, the daemon has been sent everything the plan
        // contains, so the list can be examined.
        Client& scanner = connect(kPlain, kPlain);
        scanner.send(startMessage(identifier, {own_}, kPlain));
        ASSERT_TRUE(waitFor([&] { return !scanner.of("ScanStopped").empty(); })) << daemonLog();
    }

    std::string asked() const {
        std::ifstream file(hostile_ + "/asked");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    std::string productLog() const {
        std::ifstream file(tavrel::paths::resolve(tavrel::paths::kProductLog));
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    std::string hostile_;
    std::string own_;
};

namespace {

// A POSIX access ACL as the kernel stores it: the owner rw, user `reader` r, nobody else.
std::string accessACLGranting(uid_t reader) {
    // One entry takes 8 bytes: a 2-byte tag, 2 bytes of permissions and a 4-byte id. They are
    // copied field by field into the string, so no padding of a struct can slip in.
    const auto entry = [](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
        std::string bytes(8, '\0');
        std::memcpy(bytes.data(), &tag, 2);
        std::memcpy(bytes.data() + 2, &permissions, 2);
        std::memcpy(bytes.data() + 4, &id, 4);
        return bytes;
    };
    const std::uint32_t version = 2;
    std::string acl(reinterpret_cast<const char*>(&version), 4);
    // The entries are in the order the kernel expects, by tag: owner 6, the named user 4, owning
    // group 0, mask 4, others 0. A named user requires a mask, and the right is what both allow: 4
    // and 4 leave read. Entries that name nobody carry the id 0xFFFFFFFF. With the version this
    // makes 4 + 5 * 8 = 44 bytes.
    acl += entry(0x01, 6, 0xFFFFFFFF) + entry(0x02, 4, reader) + entry(0x04, 0, 0xFFFFFFFF) +
           entry(0x10, 4, 0xFFFFFFFF) + entry(0x20, 0, 0xFFFFFFFF);
    return acl;
}

} // namespace

// The plain user's list is masked by the root daemon for that user: its worker, which the user
// controls, is never asked about any path and cannot unmask one.
TEST_F(QuarantineHostileWorkerTest, APlainUsersListIsMaskedWithoutItsWorker) {
    struct Case {
        std::string name;
        std::string path;
        mode_t mode;
        gid_t group;
        bool shown;
    };
    // Each row gives one reason to show or hide a path. The group rows differ in the group alone:
    // the tool runs with gid kPlain, so 0640 opens the first and not the second. The link points
    // at a file the user may read and is still hidden, as is a path with no file. Mode and group
    // of those last two rows are not used.
    const std::vector<Case> cases = {
        {"Case.Public", pub("public.bin"), 0644, 0, true},
        {"Case.InRootsFolder", priv("secret.bin"), 0644, 0, false},
        {"Case.RootOnly", pub("root-only.bin"), 0600, 0, false},
        {"Case.GroupReadable", pub("group.bin"), 0640, kPlain, true},
        {"Case.GroupOfOthers", pub("others.bin"), 0640, 4242, false},
        {"Case.ACLGrantsUser", pub("acl.bin"), 0600, 0, true},
        {"Case.Link", pub("link.bin"), 0, 0, false},
        {"Case.Missing", pub("gone.bin"), 0, 0, false},
    };
    std::vector<pl::Dictionary> events;
    for (const auto& one : cases) {
        if (one.name == "Case.Link") {
            std::filesystem::create_symlink(pub("public.bin"), one.path);
        } else if (one.name != "Case.Missing") {
            // Ownership goes to root and the row's group before the mode is set, so that the
            // access depends on the row and not on the umask or on the group the test runs with.
            std::ofstream(one.path) << "x";
            ASSERT_EQ(::chown(one.path.c_str(), 0, one.group), 0);
            ASSERT_EQ(::chmod(one.path.c_str(), one.mode), 0);
        }
        events.push_back(quarantine::testing::threatEvent(one.name, {one.path}));
    }
    // Set after the loop's chmod, and the order matters: on a file with an ACL, chmod writes the
    // group bits into the mask, so a later 0600 would take the named user's read right away again.
    const std::string acl = accessACLGranting(kPlain);
    ASSERT_EQ(
        ::setxattr(pub("acl.bin").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
        << std::strerror(errno);
    seed(events);
    startHostileServer();

    const auto [status, output] = runTool(kPlain, {"list"});
    ASSERT_TRUE(status && status->exitedWith(0)) << output << daemonLog();
    std::size_t wronglyShown = 0;
    for (const auto& one : cases) {
        // The line end closes the match, so a path that is the beginning of a longer one does not
        // count as shown. A masked component prints "..." and leaves no trace of the path to find.
        const bool shown = output.find(one.path + "\n") != std::string::npos;
        EXPECT_EQ(shown, one.shown) << one.name;
        wronglyShown += shown != one.shown ? 1 : 0;
        EXPECT_NE(output.find(one.name), std::string::npos) << "threats are never dropped";
    }
    // The agent writes down each file name it is asked about, so a path of these cases in "asked"
    // would mean that the daemon had handed it to a process its user controls.
    std::size_t sentToWorker = 0;
    for (const auto& one : cases) {
        sentToWorker += asked().find(one.path) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(sentToWorker, 0u) << asked();
    std::cout << "paths shown wrongly: " << wronglyShown << " of " << cases.size()
              << "; paths sent to the user's worker: " << sentToWorker << "\n";
}

// What a plain user's worker says about threats counts only for the scans it runs, for that
// user's own files, and never as on access.
TEST_F(QuarantineHostileWorkerTest, APlainUsersWorkerSpeaksOnlyForItsOwnScansAndFiles) {
    // Two files of root's with different reach: one behind the private folder, the other readable
    // by the plain user. The second shows that being able to read a file does not entitle a user's
    // worker to list it.
    std::ofstream(priv("root.bin")) << "x";
    std::ofstream(pub("root-public.bin")) << "x";
    ::chmod(pub("root-public.bin").c_str(), 0644);
    // The same event is seeded and later sent by the worker, so the forged report describes root's
    // threat exactly. A refusal therefore cannot be due to a mismatch in name or path.
    const auto rootEvent = quarantine::testing::threatEvent("Root.Threat", {priv("root.bin")});
    const std::uint64_t rootThreat = seed({rootEvent}).at(0);
    const std::string ownFile = own_ + "/own.bin";
    std::ofstream(ownFile) << "x";
    ASSERT_EQ(::chown(ownFile.c_str(), kPlain, kPlain), 0);
    startHostileServer();
    Client& root = quarantineClient();

    const auto resolved = [](pl::Dictionary event) {
        event[std::string(kit::QDMThreatActions)] = pl::Array{pl::Value(1)};
        return event;
    };
    // The test cannot know which identifier the daemon uses towards the worker, so it writes the
    // placeholder, and the agent fills in the one from the "ScanStart" it received. Events without
    // this step belong to no scan.
    const auto inScan = [](pl::Dictionary event) {
        event["ScanIdentifier"] = "$SCAN";
        return event;
    };
    const auto withoutScanType = [](pl::Dictionary event) {
        event.erase(std::string(kit::QDMThreatScanType));
        return event;
    };
    using quarantine::testing::threatEvent;
    struct Case {
        std::string name;
        pl::Dictionary event;
        std::string listedName; // the threat whose presence is checked afterwards
        bool listed;
    };
    // The rows share one daemon and one list, so their order counts. The last resolves the threat
    // that the row before it listed; run earlier, it would find nothing to resolve and pass
    // without proof. These two are also the control: they show that a permitted report does take
    // effect, so the refusals above are not just a worker that says nothing.
    const std::vector<Case> cases = {
        {"resolves root's threat in its scan", inScan(resolved(rootEvent)), "Root.Threat", true},
        {"resolves root's threat outside a scan", resolved(rootEvent), "Root.Threat", true},
        {"lists root's file", inScan(threatEvent("Fake.RootsFile", {pub("root-public.bin")})),
         "Fake.RootsFile", false},
        {"lists its own file outside a scan", threatEvent("Fake.Unscanned", {ownFile}),
         "Fake.Unscanned", false},
        {"reports its own file on access",
         inScan(withoutScanType(threatEvent("Fake.OnAccess", {ownFile}))), "Fake.OnAccess", false},
        {"lists its own file in its scan", inScan(threatEvent("Fake.Own", {ownFile})), "Fake.Own",
         true},
        {"resolves its own threat in its scan",
         inScan(resolved(threatEvent("Fake.Own", {ownFile}))), "Fake.Own", false},
    };
    int index = 0;
    std::size_t wrong = 0;
    for (const auto& one : cases) {
        plan(pl::Array{pl::Value(one.event)});
        // A different identifier for each row, "HOSTILE-0" to "HOSTILE-6", so that no row's scan
        // can be taken for an earlier one.
        plainScan("HOSTILE-" + std::to_string(index++));
        bool listed = false;
        for (const auto& threat : currentList()) {
            listed = listed || textOf(threat, kit::QDMThreatName) == one.listedName;
        }
        EXPECT_EQ(listed, one.listed) << one.name << "\n" << daemonLog();
        wrong += listed != one.listed ? 1 : 0;
    }
    // A threat that was removed and listed again would pass the checks in the loop. The notices
    // root collected over the whole test would still show the removal.
    for (const auto& notice : root.of("ThreatRemovedNotification")) {
        for (const auto identifier : identifiersOf(notice)) {
            EXPECT_NE(identifier, rootThreat) << "root's threat was announced gone";
        }
    }
    // Looks through the whole log after the last row, so a line written for any of the seven
    // reports is found, not just one for the row that poses as on access.
    const bool vigimonLine = productLog().find("vigimon") != std::string::npos;
    EXPECT_FALSE(vigimonLine) << productLog();
    std::cout << "cases the worker got its way: " << wrong << " of " << cases.size()
              << "; on-access line written: " << vigimonLine << "\n";
}

// A plain user's own scan lists threats in its own files; the user then puts links to root's
// folder where they were, each case at another depth of the path (kLinkSwaps). Root's clean-up
// and a rescan of those threats must act on, and name, no file of root's.
class LinkSwapTest : public QuarantineRealWorkerTest {
  protected:
    void SetUp() override {
        QuarantineRealWorkerTest::SetUp();
        // The fixture's helper lays out the user's files and root's counterparts, with the
        // standard test file as content. Root's copies are thus something a clean-up could
        // disinfect, and a followed link would leave a visible change in them.
        makeLinkSwapFiles(home(), priv("swaps"), orvex::dataset::standardTestFile());
    }

    std::string home() const { return root_.path() + "/home"; }

    // The plain user's scan of its home, the ids of what it listed, by path.
    std::map<std::string, std::uint64_t> listTheUsersThreats(Client& watcher) {
        // The scan runs as the plain user, so the threats are listed as that user's. The watcher
        // must be a root client connected beforehand: the map is keyed by path, and masked entries
        // would all fall on the key "...".
        Client& user = connect(kPlain, kPlain);
        user.send(startMessage("USERSCAN", {home()}, kPlain));
        EXPECT_TRUE(waitFor([&] { return !user.of("ScanStopped").empty(); })) << daemonLog();
        std::map<std::string, std::uint64_t> listed;
        EXPECT_TRUE(waitFor([&] {
            for (const auto& push : watcher.of("ThreatList")) {
                for (const auto& threat : threatsOf(push)) {
                    listed[componentsOf(threat).at(0).first] =
                        threat.at("ThreatId").ifUnsigned().value_or(0);
                }
            }
            // One threat for each kind of swap is expected. Since the map is keyed by path, a
            // repeated push of the same file does not raise the count.
            return listed.size() == kLinkSwaps.size();
        })) << daemonLog();
        return listed;
    }
};

TEST_F(LinkSwapTest, RootsCleanupOfAUsersThreatsFollowsNoLinkTheUserSwappedIn) {
    startServer();
    Client& root = quarantineClient();
    const auto listed = listTheUsersThreats(root);
    std::vector<std::uint64_t> identifiers;
    for (const LinkSwap& swap : kLinkSwaps) {
        const std::string path = home() + "/" + linkSwapFile(swap);
        // Checked before at() is used below, so that a missing file is reported under the swap's
        // name and not as an exception.
        ASSERT_TRUE(listed.contains(path)) << swap.name;
        identifiers.push_back(listed.at(path));
    }
    // The swap must come after the listing: the daemon then holds paths that were the user's own
    // when they were scanned and now lead to root's folder.
    swapInLinksAsPlainUser(home(), priv("swaps"));

    root.send(request("CleanupThreats", identifiers));
    ASSERT_TRUE(waitFor([&] { return !root.of("CleanupFinished").empty(); }, 20s)) << daemonLog();
    // The request counts as finished, not failed, and cleans nothing. Both are checked because a
    // failure also comes with an empty list.
    EXPECT_FALSE(root.of("CleanupFinished")[0].contains("CleanupFailed"));
    EXPECT_TRUE(threatsOf(root.of("CleanupFinished")[0]).empty()) << "nothing was cleaned";
    expectRootsLinkSwapFilesHold(priv("swaps"), orvex::dataset::standardTestFile());
}

// The counterpart to the clean-up test: the same listing and the same swap, but the daemon goes
// back to the paths by itself. Here the threats must leave the list, and none of root's files may
// enter it in their place.
TEST_F(LinkSwapTest, ARescanOfAUsersThreatsFollowsNoLinkTheUserSwappedIn) {
    startServer();
    Client& root = quarantineClient();
    ASSERT_EQ(listTheUsersThreats(root).size(), kLinkSwaps.size());
    swapInLinksAsPlainUser(home(), priv("swaps"));

    root.send(request("com.tavrel.kvq.qm.rescan"));
    ASSERT_TRUE(waitFor([&] { return !root.of("ThreatRemovedNotification").empty(); }, 20s))
        << daemonLog();
    // All the ids are expected in the first notice, one for each kind of swap. A swap whose link
    // was followed would find the test file again, keep its threat and lower the count.
    EXPECT_EQ(identifiersOf(root.of("ThreatRemovedNotification")[0]).size(), kLinkSwaps.size())
        << "each of the user's threats is gone from its path";
    for (const auto& threat : currentList()) {
        EXPECT_FALSE(componentsOf(threat).at(0).first.starts_with(priv("")))
            << "the rescan listed root's file " << componentsOf(threat).at(0).first;
    }
    // The content is compared last, after the rescan has announced its result, so a change made to
    // root's files along the way would be seen.
    expectRootsLinkSwapFilesHold(priv("swaps"), orvex::dataset::standardTestFile());
}
