// The extension's log lines: prefix, level filter, and the line buffer's cut.
#include "kext/websocketfilter/hkb_log.h"
#include "platform/kernel/fake/fake_kernel.h"

#include <gtest/gtest.h>

namespace tavrel::hkb {
namespace {

// The log functions take no kernel argument, so the attached kernel, the level and the buffer size
// are state shared by the whole process. Each test starts from Info, and TearDown puts back what a
// test may have changed.
class HkbLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tavrel_kext_log_attach(&kernel);
        tavrel_kext_log_set_level(TAVREL_KEXT_LOG_INFO); // as when loaded
    }
    void TearDown() override {
        tavrel_kext_log_set_level(TAVREL_KEXT_LOG_INFO);
        tavrel_kext_log_set_buffer_size(kLogBodySizeDefault);
        // The fake kernel is a member of the fixture and dies after this call, so the log must let
        // go of its pointer first.
        tavrel_kext_log_attach(nullptr);
    }
    kernel::fake::FakeKernel kernel;
};

TEST_F(HkbLogTest, LinesCarryThePrefixWithTheFileNameAlone) {
    // One path with folders and one bare name: both must end up as the bare name between the angle
    // brackets.
    tavrel_kext_var_log(TAVREL_KEXT_LOG_ERROR, "/src/kext/websocketfilter/socket_filter.cpp",
                        "start", 42, "Unable to regiser IPv4 filter: error %d", 5);
    tavrel_kext_var_log(TAVREL_KEXT_LOG_INFO, "plain.cpp", "stop", 7, "Stopped");
    EXPECT_EQ(kernel.logLines(),
              (std::vector<std::string>{"com.tavrel.hkb:[Error] <socket_filter.cpp | start | 42> "
                                        "Unable to regiser IPv4 filter: error 5\n",
                                        "com.tavrel.hkb:[Info] <plain.cpp | stop | 7> Stopped\n"}));
}

TEST_F(HkbLogTest, LinesBelowTheLevelAreNotPrinted) {
    struct Case {
        int setTo;
        int expectedLevel;
        std::size_t printed; // of one Debug, one Info, one Error line
    };
    // The rows share one level. The 7 and -1 rows expect the 2 set just before them: a level
    // outside 0 to 2 leaves the current one in place.
    const Case cases[] = {{0, 0, 3}, {1, 1, 2}, {2, 2, 1}, {7, 2, 1}, {-1, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setTo);
        kernel.clearLog();
        tavrel_kext_log_set_level(c.setTo);
        EXPECT_EQ(tavrel_kext_log_get_level(), c.expectedLevel);
        for (int level : {TAVREL_KEXT_LOG_DEBUG, TAVREL_KEXT_LOG_INFO, TAVREL_KEXT_LOG_ERROR}) {
            tavrel_kext_var_log(level, "f.cpp", "g", 1, "line");
        }
        EXPECT_EQ(kernel.logLines().size(), c.printed);
    }
    // Resetting gives Error, not the Info that SetUp starts from.
    tavrel_kext_log_reset_level();
    EXPECT_EQ(tavrel_kext_log_get_level(), TAVREL_KEXT_LOG_ERROR);
}

// The prefix shares the buffer with the message. With 4096 bytes, 4095 characters and a NUL fit,
// and the newline brings the printed line to 4096 characters.
TEST_F(HkbLogTest, AnOverLongMessageIsCutToTheBuffer) {
    const std::string longText(10000, 'a');
    for (std::size_t size : {std::size_t{4096}, std::size_t{7680}}) {
        ASSERT_EQ(tavrel_kext_log_set_buffer_size(size), 1);
        kernel.clearLog();
        tavrel_kext_var_log(TAVREL_KEXT_LOG_ERROR, "f.cpp", "g", 1, "%s", longText.c_str());
        const std::string line = kernel.logText();
        // The buffer holds the text and its terminating NUL; the newline comes after.
        EXPECT_EQ(line.size(), size - 1 + 1);
        EXPECT_EQ(line.back(), '\n');
    }
    // One below the smallest and one above the largest accepted size: both answer 0, and the 7680
    // from the loop's last pass stays in force.
    EXPECT_EQ(tavrel_kext_log_set_buffer_size(4095), 0);
    EXPECT_EQ(tavrel_kext_log_set_buffer_size(7681), 0);
    EXPECT_EQ(tavrel_kext_log_getbodysize(), 7680u);
}

// The last slash of "/a/b/c.cpp" is at index 4. A text without the character and a null text both
// give null.
TEST(TavrelStrrchrTest, FindsTheLastOccurrence) {
    const char* path = "/a/b/c.cpp";
    EXPECT_EQ(tavrel_strrchr(path, '/'), path + 4);
    EXPECT_EQ(tavrel_strrchr("plain", '/'), nullptr);
    EXPECT_EQ(tavrel_strrchr(nullptr, '/'), nullptr);
}

} // namespace
} // namespace tavrel::hkb
