// The helpers that other programs start (Gantry, Looseway, Fitwell), run by hand as a plain user
// with nothing on standard input: each answers what the README's row for it says.
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>

namespace tavrel::gantry {
namespace {

// The README's table row of `folder`, or "".
std::string readmeRow(const std::string& folder) {
    std::ifstream readme(TAVREL_README);
    const std::string start = "| `" + folder + "` |";
    std::string line;
    while (std::getline(readme, line)) {
        if (line.starts_with(start)) {
            return line;
        }
    }
    return {};
}

TEST(HelpersRunByHand, AnswerWhatTheReadmeSays) {
    struct Case {
        const char* folder;
        const char* program;
    };
    const Case cases[] = {{"tools/Gantry/", TAVREL_GANTRY},
                          {"outside/helpers/looseway/", TAVREL_LOOSEWAY},
                          {"outside/helpers/fitwell/", TAVREL_FITWELL}};
    // "... run by hand ... answers "<line>" on standard error and exits <n>", or "... exits <n>
    // without a word".
    const std::regex said(
        R"re(Internal: [^|]*run by hand[^|]*?(?:answers "([^"]*)" on standard error and )?exits (\d+))re");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string row = readmeRow(c.folder);
        std::smatch answer;
        ASSERT_TRUE(std::regex_search(row, answer, said)) << row;
        const std::string uid = std::to_string(testing::kPlainUserId);
        const testing::ProgramRun run =
            testing::runProgram({"/bin/sh", "-c",
                                 "exec setpriv --reuid=" + uid + " --regid=" + uid +
                                     " --clear-groups \"$0\" </dev/null",
                                 c.program});
        EXPECT_EQ(run.status, std::stoi(answer[2].str())) << run.errors;
        EXPECT_EQ(run.errors, answer[1].matched ? answer[1].str() + "\n" : "");
        EXPECT_EQ(run.output, "");
    }
}

} // namespace
} // namespace tavrel::gantry
