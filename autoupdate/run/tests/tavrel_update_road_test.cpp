// TavrelUpdate on the update road: the real daemon runs the real update against the loopback
// server while the tool follows it, as root and as the plain user, through Ctrl-C and failures.
#include "autoupdate/run/tests/main_road_fixture.h"
#include "outside/orvex/dataset/standard_test_file.h"
#include "platform/posix/bounded_read.h"
#include "platform/testsupport/plain_user_child.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

#include <cctype>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::autoupdate {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "Tavrel AutoUpdate Tool\nVersion 8.0\n\n";

class TavrelUpdateRoadTest : public MainRoadTest {
  protected:
    // The tool's run on a thread of its own, so that the test can act while it follows.
    void startTool(bool asPlainUser = false) {
        std::vector<std::string> argv = {TAVREL_UPDATE_TOOL};
        if (asPlainUser) {
            argv = testing::asPlainUser(argv);
        }
        tool_ = std::async(std::launch::async, [argv] { return testing::runProgram(argv); });
    }

    testing::ProgramRun toolRun() { return tool_.get(); }

    // The running tool: this process's child whose program it is (other tests run the same
    // program at the same time).
    static pid_t toolPid() {
        pid_t found = 0;
        DIR* processes = ::opendir("/proc");
        while (dirent* entry = processes ? ::readdir(processes) : nullptr) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            std::error_code error;
            if (pid > 0 && parentOf(pid) == ::getpid() &&
                fs::read_symlink("/proc/" + std::string(entry->d_name) + "/exe", error) ==
                    fs::path(TAVREL_UPDATE_TOOL)) {
                found = pid;
            }
        }
        if (processes != nullptr) {
            ::closedir(processes);
        }
        return found;
    }

    // A file of /proc/<pid>, or nothing once the process has gone: a process that ends while its
    // file is read fails the read (ESRCH), which the standard streams throw.
    static constexpr std::size_t kProcTextLimit = 64 * 1024;
    static std::string procText(pid_t pid, const char* name) {
        const BoundedRead file = readRegularFile("/proc/" + std::to_string(pid) + "/" + name,
                                                 kProcTextLimit, LinkPolicy::Follow);
        return file ? std::string(file.bytes.begin(), file.bytes.end()) : std::string();
    }

    // The parent's pid from /proc/<pid>/stat (after the name in parentheses); 0 when unknown.
    static pid_t parentOf(pid_t pid) {
        const std::string line = procText(pid, "stat");
        const std::size_t nameEnd = line.rfind(')');
        if (nameEnd == std::string::npos) {
            return 0;
        }
        std::istringstream fields(line.substr(nameEnd + 1));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        return parent;
    }

    // True once `pid` catches SIGINT (before, Ctrl-C would end it unannounced).
    static bool catchesInterrupt(pid_t pid) {
        std::istringstream status(pid > 0 ? procText(pid, "status") : std::string());
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("SigCgt:")) {
                return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
            }
        }
        return false;
    }

    std::int32_t state() {
        GWStatusRecord known{};
        known.state = kGWStateUnknown;
        return gw_get_status(kWorld, known, 5s).value_or(known).state;
    }

    std::future<testing::ProgramRun> tool_;
};

// Percentage lines: multiples of ten, none printed twice in a row.
void expectPercentages(const std::string& lines) {
    std::istringstream in(lines);
    std::string previous;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            continue;
        }
        EXPECT_TRUE(std::regex_match(line, std::regex("Downloaded (0|[1-9]0|100)%"))) << line;
        EXPECT_NE(line, previous);
        previous = line;
    }
}

TEST_F(TavrelUpdateRoadTest, AsRootFromIdleTheUpdateIsFollowedToItsEnd) {
    ASSERT_NO_FATAL_FAILURE(startSettings());
    const auto shown = startAutoUpdate(0s);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->state, kGWStateUpToDate);
    const testing::ProgramRun run = testing::runProgram({TAVREL_UPDATE_TOOL});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, kBanner);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(run.errors, parts,
                                 std::regex("Checking primary server\\.\\.\\.\n\n"
                                            "((?:Downloaded [0-9]+%\n)+)\n"
                                            "Updating Tavrel Anti-Virus\\.\\.\\.\n\n"
                                            "Tavrel Anti-Virus was updated\n\n")))
        << run.errors;
    expectPercentages(parts[1]);
    EXPECT_EQ(dataVersionInForce(), "8.0.1");
}

// A payload file changed after signing, the catalogue made again to match: the download goes
// through and the package's signed manifest refuses it.
TEST_F(TavrelUpdateRoadTest, TamperedPackageFailsVerification) {
    const std::string cid = served() + "/" + builder().recipe().cid;
    std::string payloadFile;
    for (const auto& entry : fs::recursive_directory_iterator(cid + "/Contents")) {
        if (entry.is_regular_file() &&
            entry.path().string().find("/Payload/") != std::string::npos) {
            payloadFile = entry.path();
        }
    }
    ASSERT_FALSE(payloadFile.empty());
    std::ofstream(payloadFile, std::ios::app) << "tampered";
    ASSERT_TRUE(builder().writeCatalogue(cid, &error_)) << error_;
    ASSERT_NO_FATAL_FAILURE(startSettings());
    ASSERT_TRUE(startAutoUpdate(0s));
    const testing::ProgramRun run = testing::runProgram({TAVREL_UPDATE_TOOL});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.errors.starts_with("Checking primary server...\n\n")) << run.errors;
    EXPECT_TRUE(run.errors.ends_with("Verification failed!\n\n")) << run.errors;
    EXPECT_EQ(dataVersionInForce(), "1.0.0");
}

// Four bytes of a served file changed after the package was signed and its catalogue written:
// the server answered, so the tool and the product log say that the package did not verify and
// the log names the file; the data in force stays.
class DamagedPackageRoadTest : public TavrelUpdateRoadTest,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(DamagedPackageRoadTest, IsReportedAsUnverifiedNotAsAnUnreachableServer) {
    const std::string cid = served() + "/" + builder().recipe().cid;
    std::string damaged; // below the CID folder
    for (const auto& entry : fs::recursive_directory_iterator(cid + "/Contents")) {
        if (entry.is_regular_file() && entry.path().string().ends_with(GetParam())) {
            damaged = entry.path().string().substr(cid.size() + 1);
        }
    }
    ASSERT_FALSE(damaged.empty());
    {
        std::fstream file(cid + "/" + damaged, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(fs::file_size(cid + "/" + damaged) / 2));
        file.write("XXXX", 4);
    }
    ASSERT_NO_FATAL_FAILURE(startProduct());
    ASSERT_TRUE(startAutoUpdate(0s));
    const testing::ProgramRun run = testing::runProgram({TAVREL_UPDATE_TOOL});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.errors.starts_with("Checking primary server...\n\n")) << run.errors;
    EXPECT_TRUE(run.errors.ends_with("Verification failed!\n\n")) << run.errors;
    const std::string prefix = "com.tavrel.autoupdate: ";
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> entries = updateEntries();
        return entries.size() >= 4 &&
               std::vector<std::string>(entries.end() - 4, entries.end()) ==
                   std::vector<std::string>{prefix + "Verification failed: " + damaged +
                                                " does not match the server's catalogue",
                                            prefix + "Error:\tCould not update Tavrel Anti-Virus",
                                            prefix + "\tVerification failed", prefix};
    })) << productLog();
    EXPECT_EQ(productLog().find("Could not contact"), std::string::npos) << productLog();
    EXPECT_EQ(dataVersionInForce(), "1.0.0");
}

INSTANTIATE_TEST_SUITE_P(InfoPlistOrDataFile, DamagedPackageRoadTest,
                         ::testing::Values("TavrelAV.mpkg/Contents/Info.plist", ".jdf"));

// A package valid as a package, signed and verified, whose virus data the engine does not load:
// the run ends in an update error that says so, before anything is installed, and the next run
// tries again. The data in force stays, and both engines go on finding what it finds.
struct UnloadableData {
    const char* name;
    bool damagedDataFile; // else a signature line the engine cannot read
};

class UnloadableDataRoadTest : public TavrelUpdateRoadTest,
                               public ::testing::WithParamInterface<UnloadableData> {
  protected:
    // The data version TavrelScanD publishes in the common settings ("" before it has).
    std::string publishedDataVersion() const {
        const pl::DecodeResult read = pl::readFile(in("/Library/Preferences/com.tavrel.kvq.plist"));
        const pl::Value* published = read ? read.value->find("OrvexVersion") : nullptr;
        const pl::Value* version = published != nullptr ? published->find("DataVersion") : nullptr;
        return version != nullptr && version->ifString() != nullptr ? *version->ifString() : "";
    }

    // Whether both engines find the standard test file: Vigimon denies a new file's open, and
    // TavrelScanD's web pool names it.
    bool bothEnginesFindTheTestFile(const std::string& id) {
        // Written outside the guarded folder and moved in: its first open there is of the whole.
        const std::string path = marked() + "/" + id + ".com";
        std::ofstream(in("/" + id + ".com"), std::ios::binary)
            << orvex::dataset::standardTestFile();
        fs::rename(in("/" + id + ".com"), path);
        return eventually([&] { return openError(path) == EPERM; }) && eventually([&] {
                   return webScanThreat(id, orvex::dataset::standardTestFile()) ==
                          "Test-File/Standard";
               });
    }
};

TEST_P(UnloadableDataRoadTest, IsRefusedAndTheDataInForceKeepsProtecting) {
    const std::string cid = served() + "/" + builder().recipe().cid;
    fs::remove_all(cid);
    updatetest::RepositoryRecipe recipe;
    if (GetParam().damagedDataFile) {
        recipe.damagedDataFile = true;
    } else {
        recipe.signatures = {orvex::dataset::standardTestFileSignature(),
                             "threat|Test.New|literal:6e657720646174612031|typ=1"};
    }
    ASSERT_TRUE(builder(recipe).writeRepository(served(), &error_)) << error_;
    ASSERT_NO_FATAL_FAILURE(startProduct());
    ASSERT_TRUE(eventually([&] { return publishedDataVersion() == "1.0.0"; }));
    EXPECT_TRUE(bothEnginesFindTheTestFile("before"));
    ASSERT_TRUE(startAutoUpdate(0s));

    for (const char* run : {"first run", "next run"}) {
        SCOPED_TRACE(run);
        const testing::ProgramRun tool = testing::runProgram({TAVREL_UPDATE_TOOL});
        EXPECT_EQ(tool.status, 1);
        EXPECT_TRUE(tool.errors.ends_with("The new virus data could not be loaded!\n\n"))
            << tool.errors;
        EXPECT_EQ(tool.errors.find("was updated"), std::string::npos) << tool.errors;
        EXPECT_EQ(dataVersionInForce(), "1.0.0");
        EXPECT_TRUE(wholeDataSetInForce());
        EXPECT_EQ(dataFiles(), std::vector<std::string>{"orvex-1.0.0.jdf"});
    }
    const std::string prefix = "com.tavrel.autoupdate: ";
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> entries = updateEntries();
        return entries.size() >= 3 &&
               std::vector<std::string>(entries.end() - 3, entries.end()) ==
                   std::vector<std::string>{prefix + "Error:\tCould not update Tavrel Anti-Virus",
                                            prefix + "\tThe new virus data could not be loaded",
                                            prefix};
    })) << productLog();
    EXPECT_EQ(publishedDataVersion(), "1.0.0");
    EXPECT_TRUE(bothEnginesFindTheTestFile("after"));
}

INSTANTIATE_TEST_SUITE_P(
    BothWays, UnloadableDataRoadTest,
    ::testing::Values(UnloadableData{"SignatureLineTheEngineCannotRead", false},
                      UnloadableData{"DataFileDamagedAfterItWasBuilt", true}),
    [](const ::testing::TestParamInfo<UnloadableData>& info) { return info.param.name; });

// Root's lock and status files lie in a folder only root may write: whatever a plain user places
// at their former paths in the world-writable /tmp, and holds there, root's update runs to its
// end and installs, and the user's things are neither read nor touched.
class OldTemporaryPathsRoadTest : public TavrelUpdateRoadTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(OldTemporaryPathsRoadTest, HoldNoUpdateOff) {
    const std::string kind = GetParam();
    const std::vector<std::string> old = {in("/tmp/.com.tavrel.dzr.lock"),
                                          in("/tmp/.com.tavrel.dzr.fitwell.pid")};
    // A mount on the user's folder stays in this test's own mount namespace.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const pid_t user = testing::startAsPlainUser([&](const std::function<void()>& ready) {
        for (const std::string& path : old) {
            if (kind == "a file, locked") {
                const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
                struct flock whole {};
                whole.l_type = F_WRLCK;
                if (fd < 0 || ::fcntl(fd, F_SETLK, &whole) != 0 || ::flock(fd, LOCK_SH) != 0) {
                    return;
                }
            } else if (kind == "a link") {
                if (::symlink(in(kRunLock).c_str(), path.c_str()) != 0) {
                    return;
                }
            } else if (::mkdir(path.c_str(), 0755) != 0 ||
                       (kind == "a folder with a file in it" &&
                        ::open((path + "/x").c_str(), O_RDWR | O_CREAT, 0644) < 0)) {
                return;
            }
        }
        ready();
        ::pause();
    });
    ASSERT_GT(user, 0);
    for (const std::string& path : old) {
        if (kind == "a folder with a mount on it") {
            ASSERT_EQ(::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0);
            ASSERT_EQ(::chown(path.c_str(), testing::kPlainUserId, testing::kPlainUserId), 0);
        }
    }
    std::vector<struct stat> before(old.size());
    for (std::size_t at = 0; at < old.size(); ++at) {
        ASSERT_EQ(::lstat(old[at].c_str(), &before[at]), 0) << old[at];
    }
    ASSERT_NO_FATAL_FAILURE(startSettings());
    ASSERT_TRUE(startAutoUpdate(0s));
    const testing::ProgramRun run = testing::runProgram({TAVREL_UPDATE_TOOL});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.errors.ends_with("Tavrel Anti-Virus was updated\n\n")) << run.errors;
    EXPECT_EQ(dataVersionInForce(), "8.0.1");
    for (std::size_t at = 0; at < old.size(); ++at) {
        struct stat after {};
        EXPECT_EQ(::lstat(old[at].c_str(), &after), 0) << old[at];
        EXPECT_EQ(after.st_ino, before[at].st_ino) << old[at];
        EXPECT_EQ(after.st_uid, testing::kPlainUserId) << old[at];
        if (kind == "a folder with a mount on it") {
            ::umount2(old[at].c_str(), MNT_DETACH);
        }
    }
    testing::stopChild(user);
}

INSTANTIATE_TEST_SUITE_P(EachKind, OldTemporaryPathsRoadTest,
                         ::testing::Values("a file, locked", "a link", "a folder with a file in it",
                                           "a folder with a mount on it"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* at = info.param; *at != '\0'; ++at) {
                                 if (std::isalnum(static_cast<unsigned char>(*at)) != 0) {
                                     name.push_back(*at);
                                 }
                             }
                             return name;
                         });

TEST_F(TavrelUpdateRoadTest, CtrlCAsRootCancelsTheRun) {
    const std::string stalled = stallManifest();
    ASSERT_NO_FATAL_FAILURE(startSettings());
    ASSERT_TRUE(startAutoUpdate(0s));
    startTool();
    ASSERT_TRUE(eventually([&] { return asked(stalled); }, 30s));
    ASSERT_TRUE(eventually([&] { return catchesInterrupt(toolPid()); }));
    ::kill(toolPid(), SIGINT);
    const testing::ProgramRun run = toolRun();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, kBanner + "\n");
    EXPECT_TRUE(run.errors.starts_with("Checking primary server...\n\n")) << run.errors;
    EXPECT_TRUE(run.errors.ends_with("Cancelling update...\n\nUpdate was cancelled!\n\n"))
        << run.errors;
    EXPECT_EQ(state(), kGWStateCancelled);
}

// The plain user joins a scheduled run without asking for one; Ctrl-C is refused, the tool ends
// with 0 and the run goes on.
TEST_F(TavrelUpdateRoadTest, PlainUserFollowsAScheduledRunAndCannotCancelIt) {
    startStalledIntervalRun();
    ASSERT_FALSE(HasFailure());
    server_->clearRequests();
    startTool(true);
    ASSERT_TRUE(eventually([&] { return catchesInterrupt(toolPid()); }));
    ::kill(toolPid(), SIGINT);
    const testing::ProgramRun run = toolRun();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, kBanner + "\n");
    EXPECT_EQ(run.errors.find("Cancelling"), std::string::npos) << run.errors;
    // The run goes on: still downloading, and nobody asked for another.
    EXPECT_EQ(state(), kGWStateDownloading);
    EXPECT_TRUE(server_->requests().empty());
}

// No IPv4 default route in the test's namespace (the repository stays on loopback): root's
// request is refused and the tool says why and ends; a plain user's request runs and installs.
TEST_F(TavrelUpdateRoadTest, WithoutADefaultRouteRootIsToldWhyAndThePlainUserInstalls) {
    ASSERT_EQ(std::system("ip route del default"), 0);
    ASSERT_NO_FATAL_FAILURE(startSettings());
    ASSERT_TRUE(startAutoUpdate(0s));
    const testing::ProgramRun root = testing::runProgram({TAVREL_UPDATE_TOOL}, 30s);
    EXPECT_EQ(root.status, 1);
    EXPECT_EQ(root.output, kBanner);
    EXPECT_EQ(root.errors,
              "Unable to perform an update at this time: there is no IPv4 network!\n\n");
    EXPECT_EQ(state(), kGWStateUpToDate);
    EXPECT_FALSE(fs::exists(in(kRunLock)));

    const testing::ProgramRun plain =
        testing::runProgram(testing::asPlainUser({TAVREL_UPDATE_TOOL}), 60s);
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(plain.errors.ends_with("Tavrel Anti-Virus was updated\n\n")) << plain.errors;
    EXPECT_EQ(dataVersionInForce(), "8.0.1");
}

// A fresh root: no "/Library/Caches" at all and no status file. The first run makes the folders
// it needs, with their parents, and installs.
TEST_F(TavrelUpdateRoadTest, TheFirstRunOnAFreshRootInstalls) {
    fs::remove_all(in("/Library/Caches"));
    ASSERT_NO_FATAL_FAILURE(startSettings());
    autoUpdate_ = testing::ChildProcess::start({TAVREL_AUTOUPDATE});
    ASSERT_TRUE(autoUpdate_);
    ASSERT_TRUE(autoUpdate_->waitForLine("TavrelAutoUpdate ready", 30s));
    const testing::ProgramRun run = testing::runProgram({TAVREL_UPDATE_TOOL});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, kBanner);
    EXPECT_TRUE(run.errors.ends_with("Tavrel Anti-Virus was updated\n\n")) << run.errors;
    EXPECT_EQ(dataVersionInForce(), "8.0.1");
    for (const char* folder : {"/Library/Caches", "/Library/Caches/com.tavrel.dzr",
                               "/Library/Caches/com.tavrel.dzr/CID"}) {
        struct stat status {};
        ASSERT_EQ(::stat(in(folder).c_str(), &status), 0) << folder;
        EXPECT_EQ(status.st_mode & 07777, 0755u) << folder;
    }
}

TEST_F(TavrelUpdateRoadTest, NotConfigured) {
    writeSettings("/Library/Preferences/com.tavrel.dzr.plist",
                  "<key>PrimaryServerType</key><integer>1</integer>"
                  "<key>PrimaryServerURL</key><string></string>");
    ASSERT_NO_FATAL_FAILURE(startSettings());
    const auto shown = startAutoUpdate(0s);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->state, kGWStateNotConfigured);
    const testing::ProgramRun run = testing::runProgram({TAVREL_UPDATE_TOOL});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, kBanner + "Tavrel AutoUpdate is not configured!\n\n");
    EXPECT_EQ(run.errors, "");
}

// Another program's time stamp in the update lock, 10 s old, holds every run off.
TEST_F(TavrelUpdateRoadTest, FreshLockStampRefusesTheRun) {
    ASSERT_NO_FATAL_FAILURE(startSettings());
    ASSERT_TRUE(startAutoUpdate(0s));
    const std::int32_t stamp = static_cast<std::int32_t>(::time(nullptr) - 10);
    fs::create_directories(fs::path(in(kRunLock)).parent_path());
    std::ofstream(in(kRunLock), std::ios::binary)
        .write(reinterpret_cast<const char*>(&stamp), sizeof stamp);
    const testing::ProgramRun run = testing::runProgram({TAVREL_UPDATE_TOOL});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, kBanner);
    EXPECT_EQ(run.errors, "Unable to perform an update at this time!\n\n");
    EXPECT_EQ(state(), kGWStateUpToDate);
}

} // namespace
} // namespace tavrel::autoupdate
