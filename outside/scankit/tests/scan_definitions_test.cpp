/*
 * Saves scan definitions as property lists under a temporary root and loads them back by
 * identifier, for the system and for one user. A scan's group and owner choose its folder, and its
 * identifier gives the file name, so the tests can plant links, FIFOs and bad lists exactly where
 * the loader will look. Refusals arrive as exceptions when loading and as a false result when
 * saving; the fixture turns the former into plain strings that can be matched.
 */
#include "outside/scankit/scan.h"
#include "outside/scankit/scan_definitions.h"
#include "outside/scankit/scan_keys.h"
#include "platform/ipc/exception.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scankit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Holds the temporary root and the account the user scans belong to. The root is a member, so it
// is in place before SetUp asks for the user's folder.
class ScanDefinitions : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the tests can use userFolder_
    // without checking it again.
    void SetUp() override {
        const passwd* user = ::getpwnam("nobody");
        ASSERT_NE(user, nullptr);
        nobody_ = user->pw_uid;
        ASSERT_TRUE(userScanFolder(nobody_).has_value());
        userFolder_ = *userScanFolder(nobody_);
    }

    // Builds a scan in memory with one enabled item, /srv; nothing reaches the disk until the
    // caller saves it.
    static std::shared_ptr<QDMScan> scanNamed(const std::string& identifier, std::uint32_t group,
                                              uid_t owner) {
        auto scan = QDMScan::scan();
        scan->setIdentifier(identifier);
        scan->setName("Scan " + identifier);
        scan->setGroup(group);
        scan->setOwnerUID(owner);
        scan->scope().insertObjectInScanItemsAtIndex(
            QDMScanItem::scanItemWithPathEnabled("/srv", true), 0);
        return scan;
    }

    // Returns the reason of the exception, or "nothing raised" if the load succeeded. That
    // fallback contains none of the fragments the tests look for, so an unexpected success fails
    // the match. Exceptions of other types pass through and fail the test.
    static std::string raised(const std::function<void()>& load) {
        try {
            load();
        } catch (const ns::Exception& exception) {
            return exception.reason;
        }
        return "nothing raised";
    }

    tavrel::testing::ScopedRoot root_;
    uid_t nobody_ = 0;
    std::string userFolder_;
};

TEST_F(ScanDefinitions, SavedScansLoadBackFromTheirFolders) {
    std::string error;
    ASSERT_TRUE(scanNamed("sys-1", QDMScanGroupSystem, 0)->saveScan(&error)) << error;
    ASSERT_TRUE(scanNamed("user-1", QDMScanGroupUser, nobody_)->saveScan(&error)) << error;
    EXPECT_TRUE(std::filesystem::exists(systemScanFolder() + "/sys-1.plist"));
    EXPECT_TRUE(std::filesystem::exists(userFolder_ + "/user-1.plist"));
    EXPECT_TRUE(userFolder_.starts_with(root_.path()));

    EXPECT_EQ(QDMScan::scanWithIdentifier("sys-1")->name(), "Scan sys-1");
    const auto user = QDMScan::scanWithIdentifierForUID("user-1", nobody_);
    EXPECT_EQ(user->ownerUID(), nobody_);
    EXPECT_EQ(user->group(), QDMScanGroupUser);
    EXPECT_THAT(user->scope().arrayWithAllScanPaths(), ElementsAre("/srv"));
    // The user's scan is on disk too, but in its own folder, so it is not listed here.
    EXPECT_THAT(QDMScan::systemScanIdentifiers(), ElementsAre("sys-1"));

    // The first removal deletes the file; the second finds nothing to delete and reports false,
    // and loading the scan afterwards raises.
    EXPECT_TRUE(user->removeScanFromDisk());
    EXPECT_FALSE(user->removeScanFromDisk());
    EXPECT_NE(raised([&] { QDMScan::scanWithIdentifierForUID("user-1", nobody_); }),
              "nothing raised");
}

TEST_F(ScanDefinitions, DefaultScanNeedsNoFile) {
    const auto scan = QDMScan::scanWithIdentifier(QDMScan::defaultScanIdentifier());
    EXPECT_EQ(scan->name(), "Scan This Mac");
    EXPECT_EQ(scan->group(), QDMScanGroupDefault);
    EXPECT_TRUE(scan->scope().isAllLocalVolumes());
    // The path of all local volumes follows the temporary root, not the real "/".
    EXPECT_THAT(scan->scope().arrayWithAllScanPaths(), ElementsAre(root_.path()));
}

TEST_F(ScanDefinitions, UnsafeIdentifiersAndFilesAreRefused) {
    std::filesystem::create_directories(userFolder_);
    std::filesystem::create_directories(root_.path() + "/elsewhere");
    std::string error;
    ASSERT_TRUE(scanNamed("target", QDMScanGroupSystem, 0)->saveScan(&error)) << error;
    // The target is a properly saved scan, so the refusal is owed to the link and not to what it
    // points to.
    ASSERT_EQ(::symlink((systemScanFolder() + "/target.plist").c_str(),
                        (userFolder_ + "/linked.plist").c_str()),
              0);
    ASSERT_EQ(::mkfifo((userFolder_ + "/fifo.plist").c_str(), 0644), 0);
    std::ofstream(userFolder_ + "/garbage.plist") << "not a property list";
    // One byte above the limit, the smallest size that must be refused.
    std::ofstream(userFolder_ + "/huge.plist") << std::string(kLargestScanDefinition + 1, ' ');
    // The file name says "other" while the list inside names a different scan; the two must agree.
    ASSERT_TRUE(pl::writeFile(
        userFolder_ + "/other.plist",
        pl::Value(pl::Dictionary{{"Identifier", "someone-else"}, {"Name", "x"}}), pl::Format::Xml));
    // Group is the string "4" where a number is needed.
    ASSERT_TRUE(pl::writeFile(
        userFolder_ + "/typed.plist",
        pl::Value(pl::Dictionary{{"Identifier", "typed"}, {"Name", "x"}, {"Group", "4"}}),
        pl::Format::Xml));

    struct Case {
        std::string identifier;
        std::string reasonPart;
    } cases[] = {
        {"../x", "invalid scan identifier"},
        {"a/b", "invalid scan identifier"},
        {"..", "invalid scan identifier"},
        {".hidden", "invalid scan identifier"},
        {"", "invalid scan identifier"},
        {"linked", "link"},
        {"fifo", "not a regular file"},
        {"garbage", "not a dictionary"},
        {"huge", "too large"},
        {"other", "another identifier"},
        {"typed", "wrong type"},
        {"missing", "no such scan"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(raised([&] { QDMScan::scanWithIdentifierForUID(c.identifier, nobody_); }),
                    ::testing::HasSubstr(c.reasonPart))
            << c.identifier;
    }
    // Listing goes by the kind of file and not by its contents: the link and the FIFO are left
    // out, while lists that would not load still appear.
    EXPECT_THAT(scanIdentifiersInFolder(userFolder_),
                ElementsAre("garbage", "huge", "other", "typed"));
}

TEST_F(ScanDefinitions, LinkedUserFolderIsNeitherReadNorWritten) {
    std::string error;
    ASSERT_TRUE(scanNamed("secret", QDMScanGroupUser, 0)->saveScan(&error)) << error;
    const std::string rootFolder = *userScanFolder(0);
    // Only the parent is created, because symlink() fails if the user's folder itself already
    // exists.
    std::filesystem::create_directories(std::filesystem::path(userFolder_).parent_path());
    ASSERT_EQ(::symlink(rootFolder.c_str(), userFolder_.c_str()), 0);
    // Root's folder does hold a scan named "secret", so following the link would load it for the
    // wrong user.
    EXPECT_THAT(raised([&] { QDMScan::scanWithIdentifierForUID("secret", nobody_); }),
                ::testing::HasSubstr("cannot be loaded"));
    EXPECT_THAT(scanIdentifiersInFolder(userFolder_), IsEmpty());

    // Nor written through.
    EXPECT_FALSE(scanNamed("planted", QDMScanGroupUser, nobody_)->saveScan(&error));
    EXPECT_FALSE(std::filesystem::exists(rootFolder + "/planted.plist"));
}

} // namespace
} // namespace scankit
