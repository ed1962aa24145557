// The data builders refuse what the engine cannot read: tavrel-mkupdate and orvex-mkdata, given a
// signature line the engine's reader refuses or a folder that is not there, exit 2 and say which
// line or path and what is wrong, and leave nothing behind; a run that fails while writing leaves
// what was there before as it was.
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;

// Relative path -> bytes of every file below `folder`, and each folder with an empty value.
std::map<std::string, std::string> treeOf(const std::string& folder) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(folder)) {
        return tree;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = fs::relative(entry.path(), folder).string();
        std::ifstream in(entry.path(), std::ios::binary);
        tree[relative] = entry.is_regular_file()
                             ? std::string(std::istreambuf_iterator<char>(in), {})
                             : std::string();
    }
    return tree;
}

class BuilderRefusalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(payload());
        std::ofstream(in("/bad.sigs")) << "# a comment\n"
                                       << "threat|Demo.Good|literal:4d59|type=1\n"
                                       << "threat|Demo.Mine|literal:4d592d4f574e|typ=1\n";
    }

    std::string in(const std::string& path) const { return scratch_.path() + path; }
    std::string payload() const { return in("/payload"); }
    std::string repository() const { return in("/repository"); }
    std::string root() const { return in("/root"); }

    ProgramRun mkupdate(const std::vector<std::string>& more) const {
        std::vector<std::string> argv = {
            PROGRAM_TAVREL_MKUPDATE, "--payload",  payload(), "--version", "9.0.3",
            "--repository",          repository(), "--root",  root()};
        argv.insert(argv.end(), more.begin(), more.end());
        return runProgram(argv);
    }

    ScopedTempDir scratch_;
};

TEST_F(BuilderRefusalTest, MkupdateRefusesWhatTheEngineCannotReadAndLeavesNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> said; // each in the message
    };
    const Case cases[] = {
        {"an unknown attribute",
         {"--signature", "threat|Demo.Mine|literal:4d592d4f574e2d544852454154|typ=1"},
         {"threat|Demo.Mine|literal:4d592d4f574e2d544852454154|typ=1", "unknown attribute typ"}},
        {"no signature at all", {"--signature", "garbage"}, {"\"garbage\"", "four fields"}},
        {"a line end inside",
         {"--signature", "threat|A|literal:41|type=1\nthreat|B"},
         {"no line end"}},
        {"a list's line",
         {"--signatures", in("/bad.sigs")},
         {in("/bad.sigs"), "threat|Demo.Mine|literal:4d592d4f574e|typ=1", "unknown attribute typ"}},
        {"a payload that is not there",
         {"--payload", in("/no-such-payload")},
         {in("/no-such-payload"), "does not exist"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const ProgramRun run = mkupdate(row.arguments);
        EXPECT_EQ(run.status, 2) << run.errors;
        for (const std::string& said : row.said) {
            EXPECT_NE(run.errors.find(said), std::string::npos) << said << " in " << run.errors;
        }
        EXPECT_FALSE(fs::exists(repository()));
        EXPECT_FALSE(fs::exists(root()));
    }
}

// A failure once writing has begun (the root's product folder cannot be made: a file stands
// there) leaves the repository as it was, whether it was there before or not.
TEST_F(BuilderRefusalTest, MkupdateThatFailsWhileWritingLeavesWhatWasThere) {
    fs::create_directories(root() + "/Library");
    std::ofstream(root() + "/Library/Tavrel Anti-Virus") << "in the way";
    const std::map<std::string, std::string> rootBefore = treeOf(root());
    ProgramRun run = mkupdate({});
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(run.errors.find("Tavrel Anti-Virus"), std::string::npos) << run.errors;
    EXPECT_FALSE(fs::exists(repository()));
    EXPECT_EQ(treeOf(root()), rootBefore);

    fs::remove(root() + "/Library/Tavrel Anti-Virus");
    run = mkupdate({});
    ASSERT_EQ(run.status, 0) << run.errors;
    const std::map<std::string, std::string> written = treeOf(repository());
    EXPECT_EQ(written.count("tavrel/av8/manifest.dat"), 1u);
    EXPECT_TRUE(fs::is_regular_file(root() + "/Library/Tavrel Anti-Virus/tv_rootca.crt"));
    for (const auto& [path, bytes] : written) {
        EXPECT_EQ(path.find(".tavrel-mkupdate"), std::string::npos) << path;
    }

    fs::remove_all(root() + "/Library/Tavrel Anti-Virus");
    std::ofstream(root() + "/Library/Tavrel Anti-Virus") << "in the way";
    run = mkupdate({"--version", "9.0.4"});
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_EQ(treeOf(repository()), written);
}

TEST_F(BuilderRefusalTest, MkdataRefusesALineTheEngineCannotRead) {
    const ProgramRun run = runProgram(
        {PROGRAM_ORVEX_MKDATA, "--root", root(), "--standard-test-file", in("/bad.sigs")});
    EXPECT_EQ(run.status, 2) << run.errors;
    for (const std::string& said :
         {in("/bad.sigs"), std::string("threat|Demo.Mine|literal:4d592d4f574e|typ=1"),
          std::string("unknown attribute typ")}) {
        EXPECT_NE(run.errors.find(said), std::string::npos) << said << " in " << run.errors;
    }
    EXPECT_FALSE(fs::exists(root()));
}

} // namespace
} // namespace tavrel::testing
