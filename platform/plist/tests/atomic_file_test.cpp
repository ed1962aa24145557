/*
 * Runs writeFile and readFile against real files, in a temporary folder that the fixture creates
 * for each test and removes afterwards. One test races a reading thread against 200 overwrites of
 * a single path; the others check the file mode, the cleanup after failed writes and the files a
 * read refuses. Leftover temp files are noticed by counting the folder's entries, so a test that
 * counts has to allow for what it created itself.
 */
#include "platform/plist/atomic_file.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace pl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class AtomicFileTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the six X characters in place, so the folder's name can be taken from
        // the pattern only after the call.
        std::string pattern = (fs::temp_directory_path() / "plist-test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::size_t entriesInFolder() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
    }

    fs::path folder_;
};

// A value whose every byte is implied by its counter, so any mix of two versions shows.
Value version(int counter) {
    // Counter 27 gives 28000 times 'b', as 27 % 26 is 1 and 27 % 7 is 6. Neighbouring versions
    // differ in both letter and length.
    const char fill = static_cast<char>('a' + counter % 26);
    Value value;
    value["counter"] = counter;
    value["payload"] = std::string(static_cast<std::size_t>(counter % 7 + 1) * 4000, fill);
    return value;
}

bool isConsistent(const Value& value) {
    const auto counter = value.find("counter") ? value.find("counter")->ifInteger() : std::nullopt;
    return counter && value == version(static_cast<int>(*counter));
}

TEST_F(AtomicFileTest, ReadersNeverSeeATornFile) {
    const fs::path path = folder_ / "com.tavrel.test.plist";
    ASSERT_TRUE(writeFile(path, version(0), Format::Xml));
    std::atomic<bool> done = false;
    std::atomic<int> reads = 0;
    std::atomic<int> bad = 0;
    // A plain string is enough here: the reader thread alone writes it, and the test looks at it
    // only after the join.
    std::string firstError;
    std::thread reader([&] {
        while (!done.load()) {
            DecodeResult result = readFile(path);
            ++reads;
            if (!result || !isConsistent(*result.value)) {
                if (bad++ == 0) {
                    firstError = result ? "inconsistent content" : result.error;
                }
            }
        }
    });
    for (int counter = 1; counter <= 200; ++counter) {
        WriteResult written =
            writeFile(path, version(counter), counter % 2 ? Format::Binary : Format::Xml);
        ASSERT_TRUE(written) << written.error;
    }
    // The reader loops until this is set, so the store has to come before the join.
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << firstError;
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(*readFile(path).value, version(200));
    EXPECT_EQ(entriesInFolder(), 1u) << "a temp file was left behind";
}

TEST_F(AtomicFileTest, WrittenFileHasTheRequestedMode) {
    const fs::path path = folder_ / "mode.plist";
    // Under this mask a file simply created with 0644 would end up as 0600. The old mask is put
    // back before the assertions, since a failed one leaves the test at once.
    const mode_t previous = ::umask(0077);
    const WriteResult written = writeFile(path, Value(1), Format::Binary, 0644);
    ::umask(previous);
    ASSERT_TRUE(written) << written.error;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(AtomicFileTest, FailedWriteLeavesNothingBehind) {
    // A file cannot be renamed over a folder, so this write fails at the rename. The one entry
    // counted below is the blocked folder itself.
    const fs::path blocked = folder_ / "a folder";
    fs::create_directory(blocked);
    fs::create_directory(blocked / "child");
    const WriteResult overFolder = writeFile(blocked, Value(1), Format::Xml);
    EXPECT_FALSE(overFolder);
    EXPECT_THAT(overFolder.error, HasSubstr("renaming"));
    EXPECT_EQ(entriesInFolder(), 1u);

    const WriteResult missingFolder =
        writeFile(folder_ / "missing" / "x.plist", Value(1), Format::Xml);
    EXPECT_FALSE(missingFolder);
    EXPECT_THAT(missingFolder.error, HasSubstr("temp file"));

    const WriteResult unencodable = writeFile(folder_ / "null.plist", Value(), Format::Xml);
    EXPECT_FALSE(unencodable);
    EXPECT_THAT(unencodable.error, HasSubstr("null"));
    EXPECT_EQ(entriesInFolder(), 1u);
}

TEST_F(AtomicFileTest, ReadingRefusesWhatIsNotASmallRegularFile) {
    const fs::path big = folder_ / "big.plist";
    { std::ofstream(big.string()).put(' '); }
    fs::resize_file(big, kMaxInputSize + 1);
    EXPECT_THAT(readFile(big).error, HasSubstr("larger than"));

    // A blocking open of a FIFO for reading waits for a writer, and none ever comes here: a read
    // that opened it that way would hang.
    const fs::path fifo = folder_ / "fifo.plist";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THAT(readFile(fifo).error, HasSubstr("not a regular file"));

    EXPECT_THAT(readFile(folder_ / "absent.plist").error, HasSubstr("opening"));

    const fs::path garbage = folder_ / "garbage.plist";
    { std::ofstream(garbage.string()) << "not a plist"; }
    EXPECT_THAT(readFile(garbage).error, HasSubstr(garbage.string()));
}

} // namespace
} // namespace pl
