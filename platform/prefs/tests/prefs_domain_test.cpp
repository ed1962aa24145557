/*
 * Drives PrefsDomain against real files in the preferences folder of a scoped root. The fixture
 * writes and reads the file with the property-list functions directly, so what a test finds on
 * disk does not depend on the cache under test. The cases cover the round trip, merging with edits
 * made by others, the form and rights of the written file, entries that are not usable files, and
 * refused names.
 */
#include "platform/log/capture.h"
#include "platform/plist/atomic_file.h"
#include "platform/prefs/prefs_domain.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::prefs {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ScopedRoot;

// The root comes into force when the fixture is built, before a test makes its PrefsDomain, whose
// constructor fixes the path.
class PrefsDomainTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(root_.path() + "/Library/Preferences"); }

    std::string file() const { return root_.path() + "/Library/Preferences/com.tavrel.test.plist"; }

    // A failed ASSERT_TRUE leaves this helper, not the test that called it.
    void writeByHand(const pl::Dictionary& contents, pl::Format format = pl::Format::Xml) {
        ASSERT_TRUE(pl::writeFile(file(), pl::Value(contents), format));
    }

    pl::Dictionary onDisk() const {
        pl::DecodeResult read = pl::readFile(file());
        // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failure
        // the empty dictionary keeps the test going.
        EXPECT_TRUE(read) << read.error;
        return read && read.value->ifDictionary() ? *read.value->ifDictionary() : pl::Dictionary{};
    }

    ScopedRoot root_;
};

TEST_F(PrefsDomainTest, ValuesRoundTripThroughTheFileKeepingTheirTypes) {
    const pl::Dictionary values{
        {"Flag", pl::Value(true)},
        {"Number", pl::Value(1)},
        {"Text", pl::Value("N")},
        {"List", pl::Value(pl::Array{pl::Value("a"), pl::Value(-2)})},
        {"Nested", pl::Value(pl::Dictionary{{"accessType", pl::Value(3)}})},
    };
    {
        // The writer is gone before the reader is made, so the values can have come through the
        // file alone.
        PrefsDomain domain("com.tavrel.test");
        for (const auto& [key, value] : values) {
            domain.set(key, value);
        }
        std::string error;
        ASSERT_TRUE(domain.synchronize(&error)) << error;
    }
    EXPECT_EQ(onDisk(), values);
    PrefsDomain reader("com.tavrel.test");
    EXPECT_EQ(reader.snapshot(), values);
    EXPECT_EQ(reader.get("Flag"), pl::Value(true));
    EXPECT_EQ(reader.get("Number"), pl::Value(1));
    EXPECT_EQ(reader.get("Missing"), std::nullopt);
}

TEST_F(PrefsDomainTest, RemovalAndNullDeleteTheKeyFromTheFile) {
    writeByHand({{"A", pl::Value(1)}, {"B", pl::Value(2)}, {"C", pl::Value(3)}});
    PrefsDomain domain("com.tavrel.test");
    domain.remove("A");
    // pl::Value() is null, so set() takes the remove() path; C shows that other keys are left in
    // place.
    domain.set("B", pl::Value());
    ASSERT_TRUE(domain.synchronize());
    EXPECT_EQ(onDisk(), (pl::Dictionary{{"C", pl::Value(3)}}));
}

TEST_F(PrefsDomainTest, HandEditsOnDiskAreSeenByTheNextRead) {
    writeByHand({{"AutoLaunch", pl::Value(true)}});
    PrefsDomain domain("com.tavrel.test");
    // Loads the first version, so that the later reads must notice a change and not merely read
    // for the first time.
    EXPECT_EQ(domain.get("AutoLaunch"), pl::Value(true));

    // Replaced by rename (new inode), as editors and other writers do.
    writeByHand({{"AutoLaunch", pl::Value(false)}});
    EXPECT_EQ(domain.get("AutoLaunch"), pl::Value(false));

    // Rewritten in place: same inode, other size.
    {
        pl::EncodeResult bytes = pl::encode(
            pl::Value(pl::Dictionary{{"AutoLaunch", pl::Value(true)}, {"X", pl::Value(1)}}),
            pl::Format::Xml);
        ASSERT_TRUE(bytes);
        // trunc empties the existing file and keeps its inode, so size and modification time have
        // to reveal this version.
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.bytes->data()),
                  static_cast<std::streamsize>(bytes.bytes->size()));
    }
    EXPECT_EQ(domain.get("AutoLaunch"), pl::Value(true));
    EXPECT_EQ(domain.get("X"), pl::Value(1));

    fs::remove(file());
    EXPECT_EQ(domain.get("AutoLaunch"), std::nullopt);
}

TEST_F(PrefsDomainTest, PendingChangesSurviveAHandEditAndMergeWithIt) {
    writeByHand({{"Mine", pl::Value(1)}, {"Theirs", pl::Value(1)}});
    PrefsDomain domain("com.tavrel.test");
    domain.set("Mine", pl::Value(2));
    // The disk now has Mine = 1 and Theirs = 2 against a pending Mine = 2: the pending value wins
    // for Mine, the edit for Theirs.
    writeByHand({{"Mine", pl::Value(1)}, {"Theirs", pl::Value(2)}});
    EXPECT_EQ(domain.get("Mine"), pl::Value(2));
    ASSERT_TRUE(domain.synchronize());
    EXPECT_EQ(onDisk(), (pl::Dictionary{{"Mine", pl::Value(2)}, {"Theirs", pl::Value(2)}}));
}

TEST_F(PrefsDomainTest, ReadsBinaryFilesAndWritesXml) {
    writeByHand({{"UpdateInterval", pl::Value(60)}}, pl::Format::Binary);
    PrefsDomain domain("com.tavrel.test");
    EXPECT_EQ(domain.get("UpdateInterval"), pl::Value(60));
    domain.set("UpdateUnits", pl::Value(1));
    ASSERT_TRUE(domain.synchronize());
    std::ifstream in(file());
    // Five bytes are enough to tell the formats apart: a binary property list starts with bplist.
    std::string start(5, '\0');
    in.read(start.data(), 5);
    EXPECT_EQ(start, "<?xml");
    EXPECT_EQ(onDisk(),
              (pl::Dictionary{{"UpdateInterval", pl::Value(60)}, {"UpdateUnits", pl::Value(1)}}));
}

TEST_F(PrefsDomainTest, WrittenFileIsMode0644AndRootOwnedWhenRunAsRoot) {
    // Removing the empty folder makes synchronize() create it.
    fs::remove(root_.path() + "/Library/Preferences");
    // Under this mask a plain creation with 0644 would end as 0600, so the check below holds only
    // if the mode is set regardless of the mask.
    const mode_t previous = ::umask(077);
    PrefsDomain domain("com.tavrel.test");
    domain.set("A", pl::Value(1));
    std::string error;
    const bool written = domain.synchronize(&error);
    ::umask(previous);
    // Asserted after the mask is restored, because a failing ASSERT returns at once and would
    // leave 077 to the tests that follow.
    ASSERT_TRUE(written) << error;
    struct stat status {};
    ASSERT_EQ(::stat(file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    if (::geteuid() == 0) {
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_gid, 0u);
    }
}

TEST_F(PrefsDomainTest, UnreadableFileReadsAsEmptyAndIsLoggedOnce) {
    {
        std::ofstream out(file());
        out << "<plist><dict><key>A</key>";
    }
    log::ScopedLogCapture capture;
    PrefsDomain domain("com.tavrel.test");
    EXPECT_EQ(domain.snapshot(), pl::Dictionary{});
    EXPECT_EQ(domain.get("A"), std::nullopt);
    // Two reads, one record: the second found the identity unchanged.
    EXPECT_EQ(capture.records().size(), 1u);
    domain.set("A", pl::Value(1));
    ASSERT_TRUE(domain.synchronize());
    EXPECT_EQ(onDisk(), (pl::Dictionary{{"A", pl::Value(1)}}));
}

// Entries that must never be followed or opened in the place of the domain's file.
struct SpecialEntry {
    const char* name;
    void (*make)(const std::string& path, const std::string& elsewhere);
};

TEST_F(PrefsDomainTest, NonRegularEntryIsIgnoredAndReplacedByARegularFile) {
    const SpecialEntry entries[] = {
        {"symbolic link",
         [](const std::string& path, const std::string& elsewhere) {
             fs::create_symlink(elsewhere, path);
         }},
        {"fifo", [](const std::string& path,
                    const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
        {"folder", [](const std::string& path, const std::string&) { fs::create_directory(path); }},
    };
    const std::string elsewhere = root_.path() + "/elsewhere.plist";
    const pl::Dictionary target{{"Secret", pl::Value("kept")}};
    for (const SpecialEntry& entry : entries) {
        SCOPED_TRACE(entry.name);
        // Rewritten each round so that the check at the end compares with a known target.
        ASSERT_TRUE(pl::writeFile(elsewhere, pl::Value(target), pl::Format::Xml));
        entry.make(file(), elsewhere);

        PrefsDomain domain("com.tavrel.test");
        // Following the link would show Secret; opening the FIFO the ordinary way would block, as
        // it has no writer.
        EXPECT_EQ(domain.get("Secret"), std::nullopt);
        EXPECT_EQ(domain.fileContents(), std::nullopt);
        domain.set("A", pl::Value(1));
        std::string error;
        const bool written = domain.synchronize(&error);
        if (fs::is_directory(fs::symlink_status(file()))) {
            // rename cannot replace a folder; the failure is reported, nothing is followed.
            EXPECT_FALSE(written);
            fs::remove(file());
        } else {
            ASSERT_TRUE(written) << error;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
            EXPECT_EQ(onDisk(), (pl::Dictionary{{"A", pl::Value(1)}}));
            fs::remove(file());
        }
        // Had the write gone through the link, A would stand here in place of Secret.
        pl::DecodeResult untouched = pl::readFile(elsewhere);
        ASSERT_TRUE(untouched);
        EXPECT_EQ(*untouched.value, pl::Value(target));
    }
}

TEST_F(PrefsDomainTest, FileContentsIgnoresPendingChanges) {
    PrefsDomain domain("com.tavrel.test");
    EXPECT_EQ(domain.fileContents(), std::nullopt);
    writeByHand({{"A", pl::Value(1)}});
    // Held in memory only; the file keeps A alone.
    domain.set("B", pl::Value(2));
    EXPECT_EQ(domain.fileContents(), (pl::Dictionary{{"A", pl::Value(1)}}));
}

TEST(PrefsDomainNameTest, NamesThatLeaveThePreferencesFolderAreRefused) {
    // The empty name would become .plist, and the other two contain a slash that leads out of the
    // folder or into a subfolder.
    for (const char* name : {"", "../etc/passwd", "a/b"}) {
        EXPECT_THROW(PrefsDomain{name}, std::invalid_argument) << name;
    }
}

} // namespace
} // namespace tavrel::prefs
