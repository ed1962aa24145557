// The index parser's rules beyond what the library's download table shows: which paths stay
// below the distribution directory, line endings, duplicates, and the order of versions.
#include "outside/fmq/fmq_index.h"

#include <gtest/gtest.h>

namespace tavrel::fmq {
namespace {

const std::string kDigest(64, 'a');

TEST(FMQIndexTest, PathsThatCouldLeaveTheFolderAreRefused) {
    const struct {
        std::string path;
        bool safe;
    } cases[] = {
        {"manifest.dat", true},
        {"Contents/Packages/TavrelAV.mpkg/Contents/Info.plist", true},
        {"with blank/file name", true},
        {"..data", true},
        {"", false},
        {"/etc/passwd", false},
        {"..", false},
        {"a/../b", false},
        {"a/..", false},
        {".", false},
        {"./a", false},
        {"a//b", false},
        {"a/", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [path, safe] : cases) {
        EXPECT_EQ(fmq_is_safe_relative_path(path), safe) << path;
        const auto parsed = fmq_parse_index("1.0\n" + path + " 1 " + kDigest + "\n");
        EXPECT_EQ(parsed.has_value(), safe) << path;
    }
}

TEST(FMQIndexTest, LinesAndFields) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"2.0\n", true},
        {"2.0", true},
        {"2.0\r\nfile 3 " + kDigest + "\r\n", true},
        {"2.0\nfile 0 " + std::string(64, 'F') + "\n", true},
        {"", false},
        {"\n", false},
        {"2.0\n\n", false},
        {"2.0 beta\n", false},
        {"2.0\nfile 3\n", false},
        {"2.0\nfile -3 " + kDigest + "\n", false},
        {"2.0\nfile 3x " + kDigest + "\n", false},
        {"2.0\nfile 1234567890123456 " + kDigest + "\n", false},
        {"2.0\nfile 3 " + std::string(63, 'a') + "\n", false},
        {"2.0\nfile 3 " + std::string(63, 'a') + "g\n", false},
        {"2.0\nfile 3 " + kDigest + "\nfile 4 " + kDigest + "\n", false},
    };
    for (const auto& [text, valid] : cases) {
        std::string why;
        const auto parsed = fmq_parse_index(text, &why);
        EXPECT_EQ(parsed.has_value(), valid) << text << ": " << why;
        EXPECT_EQ(why.empty(), valid) << text;
    }
}

TEST(FMQIndexTest, WrittenIndexReadsBack) {
    FMQIndex index;
    index.version = "8.0.1";
    index.entries.push_back({"a b/c", 12, {}});
    index.entries.back().sha256[0] = 0xab;
    index.entries.push_back({"manifest.dat", 0, {}});
    const auto parsed = fmq_parse_index(fmq_index_text(index));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, "8.0.1");
    ASSERT_EQ(parsed->entries.size(), 2u);
    EXPECT_EQ(parsed->entries[0].path, "a b/c");
    EXPECT_EQ(parsed->entries[0].size, 12u);
    EXPECT_EQ(parsed->entries[0].sha256, index.entries[0].sha256);
}

TEST(FMQIndexTest, VersionsCompareByNumberPartByPart) {
    const struct {
        const char* candidate;
        const char* installed;
        bool newer;
    } cases[] = {
        {"8.0.1", "8.0.0", true},  {"8.0.10", "8.0.9", true}, {"8.1", "8.0.9", true},
        {"8.0.0", "8", false},     {"8.0", "8.0.0", false},   {"7.9.9", "8.0", false},
        {"8.0.1", "8.0.1", false},
    };
    for (const auto& [candidate, installed, newer] : cases) {
        EXPECT_EQ(fmq_version_newer(*fmq_parse_version(candidate), *fmq_parse_version(installed)),
                  newer)
            << candidate << " vs " << installed;
    }
    for (const char* text : {"", "8.", ".8", "8..0", "v8", "8.0-beta"}) {
        EXPECT_FALSE(fmq_parse_version(text)) << text;
    }
}

} // namespace
} // namespace tavrel::fmq
