/*
 * Checks FdVnode against real files, mostly in a temporary directory made for the test. A transfer
 * goes through an IoDescriptor: reset() gives it an offset and a direction, setVector() the
 * buffer, and after the call resid() tells how much of the buffer was not moved. Files are made,
 * and some changed, through ordinary streams and system calls, so the vnode has to follow what the
 * file holds now. Other tests cover identity, the path behind a descriptor (also after an unlink
 * and a fork) and the table of network file system magics.
 */
#include "platform/kernel/linux/fd_vnode.h"
#include "platform/testsupport/testsupport.h"

#include <array>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::kernel::host {
namespace {

using testing::ScopedTempDir;

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The vnode takes the descriptor over. It is read-only for the writing tests too: a plain write()
// on it would fail with EBADF, so a write that succeeds found another way to the file.
FdVnode openVnode(const std::string& path) {
    return FdVnode(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

// The path of `vnode`, or "" after an error, whose number goes to `error` if given. The length
// path() reports counts the closing NUL, hence the one taken off: "/a" is reported as 3.
std::string pathOf(const FdVnode& vnode, int* error = nullptr) {
    std::array<char, 1024> buffer{};
    std::size_t length = 0;
    const int result = vnode.path(buffer, length);
    if (error != nullptr) {
        *error = result;
    }
    return result == 0 ? std::string(buffer.data(), length - 1) : std::string();
}

TEST(FdVnode, ReadMovesTheFileBytesAndStopsAtTheEnd) {
    ScopedTempDir dir;
    writeFile(dir / "f", "0123456789");
    FdVnode vnode = openVnode(dir / "f");
    std::array<std::byte, 8> buffer{};
    IoDescriptor io;
    // From offset 6 only four of the ten bytes are left, so the 8-byte buffer keeps a resid of 8 -
    // 4 = 4.
    io.reset(6, IoDirection::Read);
    io.setVector(buffer);
    ASSERT_EQ(vnode.read(io, {}), 0);
    EXPECT_EQ(io.resid(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 4), "6789");
}

TEST(FdVnode, WriteAndSetDataSizeChangeTheFileThroughAReadOnlyDescriptor) {
    ScopedTempDir dir;
    writeFile(dir / "f", "0123456789");
    FdVnode vnode = openVnode(dir / "f");
    std::string patch = "ab";
    IoDescriptor io;
    io.reset(2, IoDirection::Write);
    io.setVector(std::as_writable_bytes(std::span(patch)));
    // "ab" at offset 2 makes 01ab456789, and the cut to 5 bytes below leaves 01ab4.
    ASSERT_EQ(vnode.write(io, {}), 0);
    EXPECT_EQ(io.resid(), 0u);
    ASSERT_EQ(vnode.setDataSize(5, {}), 0);
    EXPECT_EQ(readFile(dir / "f"), "01ab4");
    VnodeAttributes attributes;
    ASSERT_EQ(vnode.getAttributes(attributes, {}), 0);
    EXPECT_EQ(attributes.dataSize, 5u);
    struct stat status {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &status), 0);
    // The change time is the inode's ctime to the nanosecond, which both the write and the cut
    // have moved.
    EXPECT_EQ(attributes.changeTime, (TimeSpec{status.st_ctim.tv_sec, status.st_ctim.tv_nsec}));
}

// Reads `length` bytes at `offset` through the vnode: what came, "" after an error.
std::string readThrough(FdVnode& vnode, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    IoDescriptor io;
    io.reset(offset, IoDirection::Read);
    io.setVector(std::as_writable_bytes(std::span(bytes)));
    if (vnode.read(io, {}) != 0) {
        return {};
    }
    // Near the end of the file fewer bytes come than were asked for: with 123 left of 8000, resid
    // is 7877 and the string shrinks to 123.
    bytes.resize(length - io.resid());
    return bytes;
}

// `bytes` is a copy because the descriptor wants writable memory even for a write. A failed ASSERT
// ends this helper only; the calling test goes on.
void writeThrough(FdVnode& vnode, std::uint64_t offset, std::string bytes) {
    IoDescriptor io;
    io.reset(offset, IoDirection::Write);
    io.setVector(std::as_writable_bytes(std::span(bytes)));
    ASSERT_EQ(vnode.write(io, {}), 0);
}

// The read system calls this thread has made (the kernel's count, "syscr").
std::uint64_t readCallsOfThisThread() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    std::uint64_t value = 0;
    // The file holds pairs of a key and a number; the key is read with its colon.
    while (io >> key >> value) {
        if (key == "syscr:") {
            return value;
        }
    }
    return 0;
}

TEST(FdVnode, ChunksReadInOrderComeWholeFromAFewReadsOfTheFile) {
    ScopedTempDir dir;
    std::string contents(1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i) {
        // Neighbouring bytes differ (0, 247, 238 for the first three), so a chunk taken from a
        // slightly wrong offset does not compare equal.
        contents[i] = static_cast<char>((i * 7919) >> 5);
    }
    writeFile(dir / "f", contents);
    FdVnode vnode = openVnode(dir / "f");
    std::string read;
    const std::uint64_t before = readCallsOfThisThread();
    // What has been read so far is also the next offset. The last chunk holds 699 bytes and the
    // read after it none, which ends the loop; an error also gives "" and then shows as missing
    // contents.
    for (std::string chunk;; read += chunk) {
        chunk = readThrough(vnode, read.size(), 8000);
        if (chunk.empty()) {
            break;
        }
    }
    const std::uint64_t calls = readCallsOfThisThread() - before;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte
    // each.
    EXPECT_TRUE(read == contents);
    // 134 reads of the file when each chunk was one (and one read of the count itself).
    EXPECT_LE(calls, 22u);
    // Out of order, anywhere: the bytes of the file there.
    EXPECT_TRUE(readThrough(vnode, 500000, 8000) == contents.substr(500000, 8000));
    EXPECT_TRUE(readThrough(vnode, 100, 8000) == contents.substr(100, 8000));
    EXPECT_TRUE(readThrough(vnode, 1024 * 1024, 8000) == contents.substr(1024 * 1024));
}

TEST(FdVnode, ReadsInOrderSeeWhatWasWrittenCutOrAppendedSinceTheLastOne) {
    ScopedTempDir dir;
    writeFile(dir / "f", std::string(100000, 'a'));
    FdVnode vnode = openVnode(dir / "f");
    // Two reads in order come first, so anything the vnode may have read ahead dates from before
    // the changes below.
    ASSERT_EQ(readThrough(vnode, 0, 8000), std::string(8000, 'a'));
    ASSERT_EQ(readThrough(vnode, 8000, 8000), std::string(8000, 'a'));

    // Offset 17000 lies 1000 bytes into the next chunk: 1000 old bytes, the two new ones, then
    // 6998 old ones make up 8000.
    writeThrough(vnode, 17000, "bb");
    EXPECT_EQ(readThrough(vnode, 16000, 8000),
              std::string(1000, 'a') + "bb" + std::string(6998, 'a'));

    // The cut to 30000 leaves 6000 bytes after offset 24000 and nothing at 30000, though the file
    // held bytes there before.
    ASSERT_EQ(vnode.setDataSize(30000, {}), 0);
    EXPECT_EQ(readThrough(vnode, 24000, 8000), std::string(6000, 'a'));
    EXPECT_EQ(readThrough(vnode, 30000, 8000), "");

    // Another process appends after this vnode met the end: the next read goes on.
    std::ofstream(dir / "f", std::ios::binary | std::ios::app) << "ccc";
    EXPECT_EQ(readThrough(vnode, 30000, 8000), "ccc");
}

TEST(FdVnode, IdentityAndTypeFollowTheFile) {
    ScopedTempDir dir;
    writeFile(dir / "a", "x");
    writeFile(dir / "b", "x");
    ASSERT_EQ(::link((dir / "a").c_str(), (dir / "c").c_str()), 0);
    // A hard link is a second name of the same inode, so separate opens of both names agree; equal
    // contents, as in a and b, do not make two files one.
    EXPECT_EQ(openVnode(dir / "a").identity(), openVnode(dir / "c").identity());
    EXPECT_NE(openVnode(dir / "a").identity(), openVnode(dir / "b").identity());
    EXPECT_TRUE(openVnode(dir / "a").isRegular());
    EXPECT_FALSE(openVnode(dir.path()).isRegular());
    EXPECT_TRUE(openVnode(dir / "a").onLocalVolume()); // /tmp is never a network mount here
}

TEST(FdVnode, PathDropsTheDeletedMarkOnlyOfAnUnlinkedFile) {
    ScopedTempDir dir;
    // The kernel adds " (deleted)" to the path of an unlinked file. Here those characters belong
    // to the name of a file that still exists, so they must stay.
    const std::string named = dir / "x (deleted)";
    writeFile(named, "x");
    EXPECT_EQ(pathOf(openVnode(named)), named);

    writeFile(dir / "gone", "x");
    FdVnode gone = openVnode(dir / "gone");
    ASSERT_EQ(::unlink((dir / "gone").c_str()), 0);
    EXPECT_EQ(pathOf(gone), dir / "gone");
}

TEST(FdVnode, PathIsThatOfTheDescriptorInAForkedChildToo) {
    ScopedTempDir dir;
    writeFile(dir / "parent", "x");
    writeFile(dir / "child", "x");
    FdVnode parent = openVnode(dir / "parent");
    // Asked once before the fork, so that whatever the vnode may keep from the answer is inherited
    // by the child, where it would be wrong.
    ASSERT_EQ(pathOf(parent), dir / "parent");
    const pid_t child = ::fork();
    if (child == 0) {
        // The parent's descriptor number, now naming another file in this process only.
        ::close(parent.descriptor());
        // open() takes the lowest free number, the one just closed; the comparison below makes
        // sure of it. The child reports by its exit status, since a failed expectation there would
        // not reach the parent, and _exit() runs no destructors of the objects it shares with the
        // parent's test.
        const int fd = ::open((dir / "child").c_str(), O_RDONLY | O_CLOEXEC);
        const bool right = fd == parent.descriptor() &&
                           pathOf(openVnode(dir / "child")) == dir / "child" &&
                           pathOf(parent) == dir / "child";
        ::_exit(right ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FdVnode, PathThatDoesNotFitAnswersEnospcWithAnEmptyString) {
    ScopedTempDir dir;
    writeFile(dir / "file", "x");
    FdVnode vnode = openVnode(dir / "file");
    std::array<char, 8> small;
    // Filled with a visible character, so that the NUL checked below must have been written by
    // path().
    small.fill('?');
    std::size_t length = 0;
    EXPECT_EQ(vnode.path(small, length), ENOSPC);
    EXPECT_EQ(small[0], '\0');
}

TEST(FdVnode, NetworkFileSystemsAreKnownByTheirMagic) {
    struct Case {
        long magic;
        bool network;
    };
    for (const Case& c :
         {Case{0x6969, true}, Case{0xFF534D42, true}, Case{0xFE534D42, true}, Case{0x517B, true},
          Case{0xEF53, false} /* ext4 */, Case{0x01021994, false} /* tmpfs */}) {
        // A failing magic is printed in hexadecimal, as the table writes it.
        EXPECT_EQ(isNetworkFileSystem(c.magic), c.network) << std::hex << c.magic;
    }
}

} // namespace
} // namespace tavrel::kernel::host
