/*
 * Puts one kind of file after another at a single path in a temporary folder and checks the
 * outcome readTrustedFile reports for each under a 64-byte bound. The table pairs a function that
 * creates the file with the expected outcome, and the loop clears the path before each case. Files
 * meant to be accepted belong to the test's effective user, so the table needs no root.
 */
#include "platform/testsupport/owned_file.h"
#include "platform/testsupport/testsupport.h"
#include "platform/trustedfile/trusted_file.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {
namespace {

using Outcome = TrustedFileRead::Outcome;

TEST(TrustedFileTest, ReadsOnlyRegularFilesOfRootThatOthersCannotWrite) {
    testing::ScopedTempDir folder;
    const std::string path = folder / "file";
    const std::string target = folder / "target";
    // The link's target would pass every rule by itself, so that case can only be refused for
    // being a link.
    testing::writeFileWithOwner(target, "target", ::geteuid(), 0644);
    struct Case {
        const char* what;
        std::function<void()> make;
        Outcome outcome;
    };
    // "missing" creates nothing and relies on the cleared path. 0660 and 0602 each set just one of
    // the two forbidden write bits, and 65 bytes is one over the bound.
    std::vector<Case> cases = {
        {"missing", [] {}, Outcome::Missing},
        {"mode 0644", [&] { testing::writeFileWithOwner(path, "ok", ::geteuid(), 0644); },
         Outcome::Read},
        {"mode 0400", [&] { testing::writeFileWithOwner(path, "ok", ::geteuid(), 0400); },
         Outcome::Read},
        {"group-writable", [&] { testing::writeFileWithOwner(path, "x", ::geteuid(), 0660); },
         Outcome::Untrusted},
        {"world-writable", [&] { testing::writeFileWithOwner(path, "x", ::geteuid(), 0602); },
         Outcome::Untrusted},
        {"a link to a trusted file", [&] { std::filesystem::create_symlink(target, path); },
         Outcome::NotRegular},
        {"a FIFO", [&] { ::mkfifo(path.c_str(), 0600); }, Outcome::NotRegular},
        {"a folder", [&] { std::filesystem::create_directory(path); }, Outcome::NotRegular},
        {"too large",
         [&] { testing::writeFileWithOwner(path, std::string(65, 'x'), ::geteuid(), 0644); },
         Outcome::TooLarge},
    };
    // Added only when a second user is available; mode 0644 leaves the owner as the sole reason to
    // refuse.
    if (std::optional<uid_t> other = testing::otherUser()) {
        cases.push_back({"another owner",
                         [&, other] { testing::writeFileWithOwner(path, "x", *other, 0644); },
                         Outcome::Untrusted});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed because mkfifo and create_symlink fail on an existing path; remove_all deletes a
        // link itself, not its target.
        std::filesystem::remove_all(path);
        c.make();
        TrustedFileRead read = readTrustedFile(path, 64);
        EXPECT_EQ(read.outcome, c.outcome) << read.error;
        if (read) {
            EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "ok");
        }
    }
}

} // namespace
} // namespace tavrel
