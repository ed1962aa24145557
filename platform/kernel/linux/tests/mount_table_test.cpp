/*
 * Checks the reading of mountinfo text into entries, the sorting of file system types into local,
 * network and pseudo, and the test of whether a path lies within a folder. All inputs are literals
 * except in one test, which parses this process's own table and so needs /proc mounted.
 */
#include "platform/kernel/linux/mount_table.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace tavrel::kernel::host {
namespace {

TEST(MountTable, EntriesAreReadWithTheirTypeAndUnescapedMountPoint) {
    // The optional fields before the lone "-" vary from none to several, so the type can only be
    // found after that mark. Of the eight lines three are skipped: one without fields, one whose
    // id is no number and one without the mark.
    const std::string text =
        "22 1 0:21 / /proc rw,nosuid shared:5 - proc proc rw\n"
        "29 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 29 0:35 / /mnt/my\\040disk rw master:3 unbindable - tmpfs none rw\n"
        "41 29 0:36 / /srv/share rw - nfs4 server:/export rw,vers=4.2\n"
        "garbage line\n"
        "x 29 0:36 / /bad rw - ext4 /dev/sdb rw\n"
        "42 29 0:37 / /no-separator rw ext4 /dev/sdc rw\n"
        "43 29 0:38 / /last rw - xfs /dev/sdd rw"; // no final newline
    const std::vector<MountEntry> entries = parseMountInfo(text);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].id, 22u);
    EXPECT_EQ(entries[0].type, "proc");
    EXPECT_EQ(entries[1].mountPoint, "/");
    // \040 is the octal code of a space, which would otherwise end the field.
    EXPECT_EQ(entries[2].mountPoint, "/mnt/my disk");
    EXPECT_EQ(entries[2].type, "tmpfs");
    EXPECT_EQ(entries[3].type, "nfs4");
    // Skipped lines leave no gap and do not end the parsing: the eighth line is the fifth entry.
    EXPECT_EQ(entries[4].mountPoint, "/last");
}

TEST(MountTable, ThisProcesssTableHoldsTheRoot) {
    std::ifstream file("/proc/self/mountinfo");
    std::stringstream text;
    text << file.rdbuf();
    bool root = false;
    for (const MountEntry& entry : parseMountInfo(text.str())) {
        root = root || entry.mountPoint == "/";
    }
    EXPECT_TRUE(root);
}

TEST(MountTable, FileSystemsAreLocalNetworkOrPseudo) {
    // Neither a prefix nor a part of the name decides: fuse.encfs is local but fuse.sshfs network,
    // tmpfs local but devtmpfs pseudo.
    const std::vector<std::pair<std::string, VolumeKind>> cases{
        {"ext4", VolumeKind::Local},         {"xfs", VolumeKind::Local},
        {"tmpfs", VolumeKind::Local},        {"overlay", VolumeKind::Local},
        {"fuse.encfs", VolumeKind::Local},   {"nfs", VolumeKind::Network},
        {"nfs4", VolumeKind::Network},       {"cifs", VolumeKind::Network},
        {"fuse.sshfs", VolumeKind::Network}, {"proc", VolumeKind::Pseudo},
        {"sysfs", VolumeKind::Pseudo},       {"devtmpfs", VolumeKind::Pseudo},
        {"devpts", VolumeKind::Pseudo},      {"cgroup2", VolumeKind::Pseudo},
    };
    for (const auto& [type, kind] : cases) {
        EXPECT_EQ(classifyFileSystem(type), kind) << type;
    }
}

TEST(MountTable, FoldersHoldOnlyTheirOwnSubtree) {
    EXPECT_TRUE(isWithinFolder("/a/b", "/a"));
    EXPECT_TRUE(isWithinFolder("/a", "/a"));
    // A common beginning is not enough; the folder's name must end at a slash or at the end of the
    // path. The root folder already ends in one and holds every absolute path.
    EXPECT_FALSE(isWithinFolder("/ab", "/a"));
    EXPECT_FALSE(isWithinFolder("/", "/a"));
    EXPECT_TRUE(isWithinFolder("/anything", "/"));
    EXPECT_TRUE(isWithinFolder("/", "/"));
}

} // namespace
} // namespace tavrel::kernel::host
