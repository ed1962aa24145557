#include "platform/log/capture.h"
#include "platform/plist/codec.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/testsupport/product_log.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/mailprefs/ss_prefs.h"
#include "scanserver/productlog/ss_log.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tavrel {
namespace {

void writeSettings(const std::string& path, const pl::Dictionary& settings) {
    auto encoded = pl::encode(pl::Value(settings), pl::Format::Xml);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.bytes->data()),
               static_cast<std::streamsize>(encoded.bytes->size()));
}

// The log's text with the time taken out of every line; a line without its time fails the test.
std::string withoutTimes(const std::string& text) {
    std::istringstream lines(text);
    std::string bare;
    for (std::string line; std::getline(lines, line);) {
        const std::optional<std::string> withoutTime = testing::productLogLineWithoutTime(line);
        if (!withoutTime) {
            ADD_FAILURE() << "a line without its time: \"" << line << "\"";
        }
        bare += withoutTime.value_or(line) + "\n";
    }
    return bare;
}

class ProductLogTest : public ::testing::Test {
  protected:
    ProductLogTest() {
        std::filesystem::create_directories(root_ / "Library/Preferences");
        std::filesystem::create_directories(root_ / "Library/Tavrel Anti-Virus");
    }
    ~ProductLogTest() override { ss_log_destroy(); }

    std::string logPath() const { return root_ / "Library/Logs/Tavrel Anti-Virus.log"; }
    std::string read(const std::string& path) const {
        std::ifstream file(path);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }

    testing::ScopedTempDir root_;
    testing::ScopedEnv rootEnv_{"TAVREL_ROOT", root_.path().c_str()};
};

TEST_F(ProductLogTest, TextsBecomeOneLinePerLineAndBadUtf8WritesNothing) {
    ss_log_init(); // the missing Logs folder is created
    ss_log_log(5, "com.tavrel.vigimon", "first\nsecond\nthird\n");
    ss_log_log(5, "com.tavrel.autoupdate", "no end");
    ss_log_log(5, "com.tavrel.vigimon", "bad \xff byte\nline");
    EXPECT_EQ(withoutTimes(read(logPath())),
              "com.tavrel.vigimon: first\ncom.tavrel.vigimon: second\n"
              "com.tavrel.vigimon: third\ncom.tavrel.autoupdate: no end\n");
    ss_log_purge();
    EXPECT_EQ(read(logPath()), "");
}

TEST_F(ProductLogTest, ADeletedLogIsCreatedAgainAtTheConfiguredPath) {
    writeSettings(root_ / "Library/Preferences/com.tavrel.kvq.plist",
                  {{"LogFilePath", pl::Value("/var/log/tavrel/product.log")}});
    ss_log_init();
    std::string configured = root_ / "var/log/tavrel/product.log";
    EXPECT_EQ(ss_log_path(), configured);
    ss_log_log(5, "com.tavrel.anti-virus", "one");
    std::filesystem::remove(configured);
    // Written into the deleted file, and again into the new one once the deletion is noticed.
    ss_log_log(5, "com.tavrel.anti-virus", "two");
    // The log asks whether its file still has a name at most every 10 ms of the monotonic clock:
    // more than that passes here, so the next text is the one that notices (nothing to wait for).
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ss_log_log(5, "com.tavrel.anti-virus", "three");
    EXPECT_EQ(withoutTimes(read(configured)), "com.tavrel.anti-virus: one\n"
                                              "com.tavrel.anti-virus: two\n"
                                              "com.tavrel.anti-virus: three\n");
}

// Every sender's lines read in one form: the time follows the source id on every line, the empty
// lines between entries included, and a sender's own time in another form is just text.
TEST_F(ProductLogTest, EveryLineCarriesItsTimeInOneForm) {
    ss_log_init();
    struct Case {
        const char* sourceId;
        const char* text;
        const char* written; // with the time taken out
    };
    const Case cases[] = {
        {"com.tavrel.autoupdate", "Info:\tChecked primary server\n\tup to date\n\n",
         "com.tavrel.autoupdate: Info:\tChecked primary server\n"
         "com.tavrel.autoupdate: \tup to date\ncom.tavrel.autoupdate: \n"},
        {"com.tavrel.vigimon", "\n", "com.tavrel.vigimon: \n"},
        {"com.tavrel.vigimon", "vg_worker_enable", "com.tavrel.vigimon: vg_worker_enable\n"},
        // A threat line keeps the time of its detection, already in the log's form.
        {"com.tavrel.vigimon", "2026-12-16 07:33:45 Threat: 'X' found in /a\n\n",
         "com.tavrel.vigimon: Threat: 'X' found in /a\ncom.tavrel.vigimon: \n"},
        {"com.tavrel.vigimon", "2026-12-16 07:33:45", "com.tavrel.vigimon: \n"},
        // Times in other forms, or one run into its text, get the log's time before them.
        {"com.tavrel.vigimon", "12/16/26 07:33:45: old form",
         "com.tavrel.vigimon: 12/16/26 07:33:45: old form\n"},
        {"com.tavrel.vigimon", "2026-12-16 07:33:45: run on",
         "com.tavrel.vigimon: 2026-12-16 07:33:45: run on\n"},
    };
    for (const Case& test : cases) {
        ss_log_purge();
        ss_log_log(5, test.sourceId, test.text);
        EXPECT_EQ(withoutTimes(read(logPath())), test.written) << test.text;
    }
    ss_log_purge();
    ss_log_log(5, "com.tavrel.vigimon", "2026-12-16 07:33:45 Threat: kept");
    EXPECT_EQ(read(logPath()), "com.tavrel.vigimon: 2026-12-16 07:33:45 Threat: kept\n");
}

// The log names every user's files and threats: root and the administrators' group read it, and
// nobody else, whatever the umask. A file already in place keeps its owner and mode.
TEST_F(ProductLogTest, ACreatedLogIsReadByRootAndTheAdministratorsOnly) {
    const mode_t previous = ::umask(0);
    ss_log_init();
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::stat(logPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    const std::optional<gid_t> admin = sysinfo::adminGroupId();
    if (::geteuid() == 0 && admin) {
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_gid, *admin);
    }

    ss_log_destroy();
    ASSERT_EQ(::chmod(logPath().c_str(), 0600), 0);
    ss_log_init();
    ss_log_log(5, "com.tavrel.vigimon", "appended");
    ASSERT_EQ(::stat(logPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(withoutTimes(read(logPath())), "com.tavrel.vigimon: appended\n");
}

TEST_F(ProductLogTest, ALinkAtTheLogPathIsRefused) {
    std::filesystem::create_directories(root_ / "Library/Logs");
    std::string target = root_ / "elsewhere";
    std::ofstream(target) << "";
    std::filesystem::create_symlink(target, logPath());
    log::ScopedLogCapture capture;
    ss_log_init();
    ss_log_log(5, "com.tavrel.vigimon", "never");
    EXPECT_EQ(read(target), "");
    ASSERT_FALSE(capture.messages().empty());
    EXPECT_EQ(capture.messages()[0].rfind("ss_log_init: Error creating log file - ", 0), 0u);
}

TEST_F(ProductLogTest, AForeignOwnedSettingsFileIsDeletedAndLogged) {
    ASSERT_EQ(::geteuid(), 0u);
    std::string local = root_ / "Library/Preferences/com.tavrel.kvq.plist";
    writeSettings(local, {{"EmailForGUI", pl::Value(true)}});
    ASSERT_EQ(::chown(local.c_str(), 65534, 65534), 0);
    log::ScopedLogCapture capture;
    ss_prefs_reload();
    EXPECT_FALSE(ss_prefs_gui());
    EXPECT_FALSE(std::filesystem::exists(local));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Deleted preferences file \"" + local +
                                                           "\" because it was not owned by root."});
}

} // namespace
} // namespace tavrel
