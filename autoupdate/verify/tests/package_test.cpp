/*
 * Runs the complete package check on a freshly built package that each case damages, or leaves
 * alone, in one way. SetUp builds and signs the package, the case's function changes the folder,
 * and the answer must be 1 for accepted or 0 for refused. Cases that need a different file list
 * sign a new manifest through relist, so that the signature holds and the refusal has to come from
 * the rule under test.
 */
#include "autoupdate/testsupport/package_builder.h"
#include "autoupdate/verify/gw_verify_package.h"
#include "autoupdate/verify/tests/verify_fixture.h"

#include <functional>
#include <sys/stat.h>

namespace tavrel::updatetest {
namespace {

namespace fs = std::filesystem;

// Where the built package holds the "bin/tool" that SetUp writes; SetUp and this path have to
// change together.
const std::string kPayloadFile = std::string(kInstallerPackage) + "/Contents/Payload/bin/tool";

// The package folder under test, as the table's changes see it.
struct PackageDir {
    std::string folder;

    std::string in(const std::string& relative) const { return folder + "/" + relative; }

    // Lists exactly the installer package's files (changed as told) in a newly signed manifest.
    void relist(const std::function<void(std::vector<ManifestFile>&)>& change,
                const EVP_MD* digest = EVP_sha256()) const {
        // Paths are taken relative to the package folder, not to the installer package, because
        // the manifest's entries are resolved from there. The order is whatever the directory walk
        // yields.
        std::vector<ManifestFile> files;
        for (const auto& entry :
             fs::recursive_directory_iterator(in(std::string(kInstallerPackage)))) {
            if (entry.is_regular_file()) {
                files.push_back(listedFile(
                    folder, fs::relative(entry.path(), folder).generic_string(), digest));
            }
        }
        // The change is applied before signing, so the new manifest opens unless a path or number
        // in it breaks the grammar.
        change(files);
        ASSERT_TRUE(writeWholeFile(in(std::string(kManifestName)),
                                   signedManifest(sharedPki(), manifestBody(files)).text()));
    }
};

// The function gets the folder after SetUp has built a good package there; the answer is what
// gw_verify_package must return afterwards.
struct PackageCase {
    const char* name;
    std::function<void(const PackageDir&)> change;
    int answer;
};

class PackageRules : public VerifyFixture, public ::testing::WithParamInterface<PackageCase> {
  protected:
    void SetUp() override {
        // The source payload lies beside the package folder, so it is not itself part of what gets
        // checked.
        const std::string payload = dir_ / "payload";
        fs::create_directories(payload + "/bin");
        ASSERT_TRUE(writeWholeFile(payload + "/bin/tool", "tool contents"));
        RepositoryRecipe recipe;
        recipe.payloadFolder = payload;
        std::string error;
        ASSERT_TRUE(PackageBuilder(sharedPki(), recipe).writePackage(packageFolder(), &error))
            << error;
    }

    int verifyPackage() const {
        return gw_verify_package(packageFolder().c_str(), installFolder().c_str());
    }
};

TEST_P(PackageRules, Answer) {
    GetParam().change(PackageDir{packageFolder()});
    EXPECT_EQ(verifyPackage(), GetParam().answer);
}

// Returns a function that rewrites the file with the text added and leaves the manifest alone. For
// the payload file, 13 bytes become 14, so neither the listed size nor the digest fits any more.
const auto appendTo = [](const std::string& relative, std::string text) {
    return [relative, text](const PackageDir& p) {
        ASSERT_TRUE(writeWholeFile(p.in(relative), readWholeFile(p.in(relative)) + text));
    };
};

INSTANTIATE_TEST_SUITE_P(
    Table, PackageRules,
    ::testing::Values(
        PackageCase{"ListedFileMissing",
                    [](const PackageDir& p) { fs::remove(p.in(kPayloadFile)); }, 0},
        PackageCase{"UnlistedFile",
                    [](const PackageDir& p) {
                        ASSERT_TRUE(writeWholeFile(
                            p.in(std::string(kInstallerPackage) + "/Contents/extra"), "x"));
                    },
                    0},
        PackageCase{"ContentDiffers", appendTo(kPayloadFile, "!"), 0},
        PackageCase{"ListedSizeDiffers",
                    [](const PackageDir& p) {
                        // Which file comes first does not matter, since a single wrong size is
                        // enough to refuse the package.
                        p.relist([](std::vector<ManifestFile>& files) { files[0].size += 1; });
                    },
                    0},
        PackageCase{"LinkInPlaceOfAListedFile",
                    [](const PackageDir& p) {
                        // The copy has the listed size and digest and lies outside the installer
                        // package, where unlisted files are allowed. What remains to refuse is the
                        // link itself.
                        const std::string target = p.in("copy");
                        fs::copy_file(p.in(kPayloadFile), target);
                        fs::remove(p.in(kPayloadFile));
                        fs::create_symlink(target, p.in(kPayloadFile));
                    },
                    0},
        PackageCase{"UnlistedLinkToAFolder",
                    [](const PackageDir& p) {
                        // The manifest's own entries still match; the refusal has to come from the
                        // search for unlisted items.
                        fs::create_directory_symlink("/etc",
                                                     p.in(std::string(kInstallerPackage) + "/etc"));
                    },
                    0},
        PackageCase{
            "PipeInThePackage",
            [](const PackageDir& p) {
                // The manifest is left as it was, so the pipe is the one thing out of place.
                ASSERT_EQ(
                    ::mkfifo(p.in(std::string(kInstallerPackage) + "/Contents/pipe").c_str(), 0600),
                    0);
            },
            0},
        PackageCase{"DotDotPath",
                    [](const PackageDir& p) {
                        p.relist([](std::vector<ManifestFile>& files) {
                            // From the package folder this path would lead to the installation's
                            // revocation list, a file that exists. It is refused while the
                            // manifest is read: the backslashes become slashes and the ".."
                            // component then fails the line.
                            files.push_back({"Contents\\..\\..\\install\\tv.crl", 1, kDigestA});
                        });
                    },
                    0},
        PackageCase{"AbsolutePath",
                    [](const PackageDir& p) {
                        p.relist([](std::vector<ManifestFile>& files) {
                            // A leading slash is refused in the same step, before any listed file
                            // is looked up.
                            files.push_back({"/etc/hostname", 1, kDigestA});
                        });
                    },
                    0},
        PackageCase{"MissingSpecialEntry",
                    [](const PackageDir& p) {
                        // The file goes before the list is made, so folder and manifest agree and
                        // only the demand for the special entry can refuse.
                        fs::remove(p.in(std::string(kSpecialEntry)));
                        p.relist([](std::vector<ManifestFile>&) {});
                    },
                    0},
        PackageCase{"SpecialEntryOnlyInsideAnotherPath",
                    [](const PackageDir& p) {
                        // The moved file is listed under its new place and matches there. Its path
                        // merely ends with the special path, which must not count as the entry
                        // itself.
                        const std::string moved = "X/" + std::string(kSpecialEntry);
                        fs::create_directories(fs::path(p.in(moved)).parent_path());
                        fs::rename(p.in(std::string(kSpecialEntry)), p.in(moved));
                        p.relist([&](std::vector<ManifestFile>& files) {
                            files.push_back(listedFile(p.folder, moved));
                        });
                    },
                    0},
        PackageCase{"ListedFileOutsideTheInstallerPackage",
                    [](const PackageDir& p) {
                        // Listed files may lie anywhere in the package folder; the demand that
                        // nothing be unlisted covers the installer package alone.
                        ASSERT_TRUE(writeWholeFile(p.in("notes.txt"), "n"));
                        p.relist([&](std::vector<ManifestFile>& files) {
                            files.push_back(listedFile(p.folder, "notes.txt"));
                        });
                    },
                    1},
        PackageCase{"Good", [](const PackageDir&) {}, 1},
        PackageCase{
            "Sha1Digests",
            [](const PackageDir& p) { p.relist([](std::vector<ManifestFile>&) {}, EVP_sha1()); },
            1}),
    [](const ::testing::TestParamInfo<PackageCase>& info) { return info.param.name; });

} // namespace
} // namespace tavrel::updatetest
