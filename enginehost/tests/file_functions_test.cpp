/*
 * Exercises the engine's file calls on real files and pipes. The VENG calls work with 32-bit
 * positions and must fail with EINVAL instead of cutting off a larger value, while the VENGi calls
 * return such values whole. The retry logic is tested without a file: scriptedRead stands in for
 * read and takes its script from file-level variables, which each case must reset before the call.
 */
#include "enginehost/engine_platform.h"
#include "platform/posix/unique_fd.h"
#include "platform/testsupport/testsupport.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tavrel::UniqueFd;
using tavrel::testing::ScopedTempDir;

// The cast comes before the addition, which would overflow in 32-bit int. The result is
// 2147483658.
constexpr off_t kBeyond32Bits = off_t{INT32_MAX} + 11;

// The returned descriptor stands at the end of the content, so tests that depend on a position
// seek first.
UniqueFd fileWith(const ScopedTempDir& dir, const std::string& content) {
    const std::string path = dir / "data";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::write(fd.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    return fd;
}

off_t positionOf(int fd) {
    return ::lseek(fd, 0, SEEK_CUR);
}

TEST(EngineFileFunctions, SeekKeepsTo32BitsAndLeavesARefusedPositionAlone) {
    // start is set and after is checked with plain lseek, so the call under test is not used to
    // judge itself. With 5 bytes in the file, -10 from the end would be position -5: the call is
    // refused and the position stays at 2.
    struct Case {
        const char* what;
        off_t start;
        int32_t offset;
        int origin;
        int32_t result;
        int error;
        off_t after;
    } cases[] = {
        {"back past the start from the end", 2, -10, SEEK_END, -1, EINVAL, 2},
        {"the end itself", 2, 0, SEEK_END, 5, 0, 5},
        {"back from the end", 2, -2, SEEK_END, 3, 0, 3},
        {"past 2^31-1 from the end", 2, INT32_MAX, SEEK_END, -1, EINVAL, 2},
        {"back past the start from here", 2, -3, SEEK_CUR, -1, EINVAL, 2},
        {"forward from here", 2, 1, SEEK_CUR, 3, 0, 3},
        {"beyond the end from the start", 0, 7, SEEK_SET, 7, 0, 7},
        {"negative from the start", 3, -1, SEEK_SET, -1, EINVAL, 3},
        {"last 32-bit position", INT32_MAX - 1, 1, SEEK_CUR, INT32_MAX, 0, INT32_MAX},
        {"one past the last 32-bit position", INT32_MAX, 1, SEEK_CUR, -1, EINVAL, INT32_MAX},
        {"from a position beyond 2^31-1", kBeyond32Bits, 0, SEEK_CUR, -1, EINVAL, kBeyond32Bits},
        {"back past the start from the last hole", 2, -10, SEEK_HOLE, -1, EINVAL, 2},
    };
    ScopedTempDir dir;
    UniqueFd fd = fileWith(dir, "12345");
    for (const auto& c : cases) {
        ASSERT_EQ(::lseek(fd.get(), c.start, SEEK_SET), c.start) << c.what;
        errno = 0;
        EXPECT_EQ(VENG_lseek(fd.get(), c.offset, c.origin), c.result) << c.what;
        // errno means something only after a failure, so the 0 in the succeeding cases is not
        // compared.
        if (c.result < 0) {
            EXPECT_EQ(errno, c.error) << c.what;
        }
        EXPECT_EQ(positionOf(fd.get()), c.after) << c.what;
    }
}

TEST(EngineFileFunctions, SeekOnAPipeFails) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // The system's own error must come through here, not the EINVAL used for positions out of
    // range.
    for (int origin : {SEEK_SET, SEEK_CUR, SEEK_END}) {
        errno = 0;
        EXPECT_EQ(VENG_lseek(readEnd.get(), 0, origin), -1);
        EXPECT_EQ(errno, ESPIPE);
    }
}

TEST(EngineFileFunctions, TellAndLengthRefuseWhatDoesNotFit32Bits) {
    ScopedTempDir dir;
    UniqueFd fd = fileWith(dir, "12345");
    ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
    EXPECT_EQ(VENG_tell(fd.get()), 2);
    EXPECT_EQ(VENG_filelength(fd.get()), 5);
    EXPECT_EQ(VENGi_filelength(fd.get()), 5);
    // Measuring the length must not move the position, even if it is done by seeking.
    EXPECT_EQ(positionOf(fd.get()), 2);

    ASSERT_EQ(::ftruncate(fd.get(), kBeyond32Bits + 5), 0); // sparse
    errno = 0;
    // The length is now 2147483663, which is 16 more than INT32_MAX.
    EXPECT_EQ(VENG_filelength(fd.get()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(positionOf(fd.get()), 2);
    EXPECT_EQ(VENGi_filelength(fd.get()), kBeyond32Bits + 5);
    EXPECT_EQ(positionOf(fd.get()), 2);

    ASSERT_EQ(::lseek(fd.get(), kBeyond32Bits, SEEK_SET), kBeyond32Bits);
    errno = 0;
    EXPECT_EQ(VENG_tell(fd.get()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(VENGi_tell(fd.get()), kBeyond32Bits);
    EXPECT_EQ(VENGi_lseek(fd.get(), 1, SEEK_CUR), kBeyond32Bits + 1);
}

// A read call that is interrupted a scripted number of times before it succeeds.
int interruptionsLeft = 0;
int callsMade = 0;
int failure = EINTR;

// Claims the full length on success without filling the buffer, so callers may check only the
// count.
ssize_t scriptedRead(int, void*, size_t length) {
    ++callsMade;
    if (interruptionsLeft > 0) {
        --interruptionsLeft;
        errno = failure;
        return -1;
    }
    return static_cast<ssize_t>(length);
}

TEST(EngineFileFunctions, ReadIsTriedAgainAfterInterruptionsUpToTenAttempts) {
    // Nine interruptions leave the tenth attempt to succeed. Ten use up all attempts, so the last
    // error is returned and no eleventh call is made. EIO is not an interruption and ends after
    // one call, although three failures are scripted.
    struct Case {
        int interruptions;
        int error;
        ssize_t result;
        int calls;
    } cases[] = {
        {0, EINTR, 7, 1},    {1, EINTR, 7, 2},    {9, EINTR, 7, 10},
        {10, EINTR, -1, 10}, {50, EINTR, -1, 10}, {3, EIO, -1, 1},
    };
    char buffer[7];
    for (const auto& c : cases) {
        interruptionsLeft = c.interruptions;
        failure = c.error;
        callsMade = 0;
        errno = 0;
        const ssize_t result =
            tavrel::engineplatform::readRetryingInterrupts(0, buffer, sizeof buffer, scriptedRead);
        EXPECT_EQ(result, c.result) << c.interruptions;
        EXPECT_EQ(callsMade, c.calls) << c.interruptions;
        if (result < 0) {
            EXPECT_EQ(errno, c.error) << c.interruptions;
        }
    }
}

TEST(EngineFileFunctions, NegativeLengthsAreRefusedWithoutTouchingTheFile) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    ASSERT_EQ(::write(writeEnd.get(), "abc", 3), 3);
    char buffer[8] = {};
    errno = 0;
    // Converted to size_t unchecked, -1 would become a huge length.
    EXPECT_EQ(VENG_read(readEnd.get(), buffer, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(VENG_write(writeEnd.get(), "x", -1), -1);
    EXPECT_EQ(errno, EINVAL);
    // Exactly the three original bytes are left, which shows that the refused read consumed
    // nothing and the refused write added nothing.
    EXPECT_EQ(VENG_read(readEnd.get(), buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(EngineFileFunctions, OpenReadsTheModeOnlyWhenCreatingAndKeeps16BitsOfIt) {
    ScopedTempDir dir;
    // With the umask cleared, the mode on disk is the one the call passed on. The mask belongs to
    // the whole process, so it is put back before an assertion can leave the test.
    const mode_t oldMask = ::umask(0);
    const std::string created = dir / "created";
    // Bit 16 lies just above the 16 bits kept, so 0x10000 | 0640 must arrive as 0640.
    const int fd = VENG_open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0x10000 | 0640);
    ::umask(oldMask);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(VENG_write(fd, "hello", 5), 5);
    EXPECT_EQ(VENG_close(fd), 0);
    struct stat info {};
    ASSERT_EQ(VENG_stat(created.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_size, 5);

    // No mode is passed, since nothing is created.
    const int again = VENG_open(created.c_str(), O_RDONLY);
    ASSERT_GE(again, 0);
    char buffer[8] = {};
    EXPECT_EQ(VENG_read(again, buffer, sizeof buffer), 5);
    EXPECT_EQ(VENG_close(again), 0);
    EXPECT_EQ(VENG_remove(created.c_str()), 0);
    EXPECT_EQ(VENG_open(created.c_str(), O_RDONLY), -1);
}

} // namespace
