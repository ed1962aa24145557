/*
 * Runs readRegularFile against real entries in a temporary folder: a table pairs each name and
 * link policy with its expected outcome under one bound, and a last call tries the oversized file
 * with a bound that just fits.
 */
#include "platform/posix/bounded_read.h"
#include "platform/testsupport/testsupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tavrel::BoundedRead;
using tavrel::LinkPolicy;
using tavrel::readRegularFile;
using Outcome = BoundedRead::Outcome;

TEST(BoundedRead, OutcomesByWhatStandsAtThePath) {
    tavrel::testing::ScopedTempDir dir;
    std::ofstream(dir / "file") << "hello";
    // One byte more than the table's bound of 99; the last check reads the same file with a bound
    // of 100, since a size equal to the bound is accepted.
    std::ofstream(dir / "big") << std::string(100, 'x');
    ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    // Nothing opens the FIFO for writing, so a blocking open for reading would wait forever.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        LinkPolicy links;
        Outcome expected;
    } cases[] = {
        {"file", LinkPolicy::DoNotFollow, Outcome::Read},
        {"absent", LinkPolicy::Follow, Outcome::Missing},
        {"link", LinkPolicy::Follow, Outcome::Read},
        {"link", LinkPolicy::DoNotFollow, Outcome::Missing},
        {"fifo", LinkPolicy::Follow, Outcome::NotRegular}, // must not hang
        {"", LinkPolicy::Follow, Outcome::NotRegular},     // the folder itself
        {"big", LinkPolicy::Follow, Outcome::TooLarge},
    };
    for (const Case& c : cases) {
        BoundedRead read = readRegularFile(dir / c.name, 99, c.links);
        EXPECT_EQ(read.outcome, c.expected) << c.name;
        // Both the plain file and the followed link must yield the same five bytes.
        if (c.expected == Outcome::Read) {
            EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "hello");
        }
    }
    EXPECT_TRUE(readRegularFile(dir / "big", 100, LinkPolicy::Follow));
}

} // namespace
