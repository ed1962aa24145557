/*
 * Writes product descriptions to the path that isHomeEdition reads and checks its answer for
 * missing, well-formed, mistyped and unparsable content. The fixture prepares the directory but no
 * file, so each test decides what is there.
 */
#include "foundation/systeminfo/home_edition.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace tavrel {
namespace {

class HomeEdition : public ::testing::Test {
  protected:
    // root_ is declared before file_, so it is already constructed when this initializer resolves
    // the path; swapping the two members would resolve the path first.
    HomeEdition() : file_(paths::resolve(paths::kProductDescription)) {
        std::filesystem::create_directories(std::filesystem::path(file_).parent_path());
    }

    void writeDescription(const pl::Value& description) {
        // A failed ASSERT here leaves only this helper, not the test that called it.
        ASSERT_TRUE(pl::writeFile(file_, description, pl::Format::Xml));
    }

    testing::ScopedRoot root_;
    std::string file_;
};

TEST_F(HomeEdition, MissingDescriptionIsNotHome) {
    EXPECT_FALSE(isHomeEdition());
}

TEST_F(HomeEdition, AnswersFromTheGuidList) {
    const std::string home(kHomeEditionProductGuid);
    struct Case {
        const char* why;
        pl::Value description;
        bool expected;
    };
    // The GUID constant has 38 characters, so substr(1, 36) strips both braces and shows that the
    // comparison is on the exact text.
    const Case cases[] = {
        {"listed among others",
         pl::Dictionary{{"GUIDs", pl::Array{"{00000000-0000-0000-0000-000000000001}", home}}},
         true},
        {"other products only",
         pl::Dictionary{{"GUIDs", pl::Array{"{00000000-0000-0000-0000-000000000001}"}}}, false},
        {"no GUIDs key", pl::Dictionary{{"WarehouseTag", "RECOMMENDED"}}, false},
        {"GUIDs not an array", pl::Dictionary{{"GUIDs", home}}, false},
        {"without braces", pl::Dictionary{{"GUIDs", pl::Array{home.substr(1, 36)}}}, false},
        {"not a dictionary", pl::Array{home}, false},
    };
    // Each round replaces the same file, which works because isHomeEdition keeps nothing between
    // calls.
    for (const Case& c : cases) {
        writeDescription(c.description);
        EXPECT_EQ(isHomeEdition(), c.expected) << c.why;
    }
}

TEST_F(HomeEdition, UnreadableDescriptionIsNotHome) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed
    // before the next line reads the file.
    std::ofstream(file_) << "not a property list";
    EXPECT_FALSE(isHomeEdition());
}

} // namespace
} // namespace tavrel
