#include "platform/log/capture.h"
#include "platform/plist/codec.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/mailprefs/ss_prefs.h"
#include "scanserver/productlog/ss_log.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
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
    EXPECT_EQ(read(logPath()), "com.tavrel.vigimon: first\ncom.tavrel.vigimon: second\n"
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
    EXPECT_EQ(read(configured), "com.tavrel.anti-virus: one\ncom.tavrel.anti-virus: two\n"
                                "com.tavrel.anti-virus: three\n");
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
