// A repository the builder writes is accepted end to end by the daemon's own readers: catalogue
// trailer, every record's size and MAC against the file, the manifest and its chain.
#include "autoupdate/cidsync/gw_cidsync.h"
#include "autoupdate/cidsync/kbqmaa.h"
#include "autoupdate/cidsync/transfer_mac_key.h"
#include "autoupdate/testsupport/catalogue_writer.h"
#include "autoupdate/testsupport/package_builder.h"
#include "autoupdate/verify/gw_verify_package.h"
#include "outside/fmq/fmq_index.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <set>
#include <sys/wait.h>

namespace tavrel::updatetest {
namespace {

namespace fs = std::filesystem;

// Builds update repositories under a root owned by the fixture, in process through PackageBuilder
// or by running the mkupdate program in a shell, and reads them back. The fixture supplies a
// payload of one file, and each test picks its own version, key or layout. expectAccepted learns
// the folder names, GUIDs and key from the installation, not from the test, so an installation
// must exist under the root before it is called. The wrong-key test stops at the catalogue check,
// and the vendor layout is compared with its index instead.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads the repository as the update run does, with the installation under the current root.
void expectAccepted(const std::string& repository) {
    // The ASSERT macros return from this helper only, so after a fatal failure here the calling
    // test still runs its remaining lines.
    const pl::DecodeResult description = pl::readFile(paths::resolve(paths::kProductDescription));
    ASSERT_TRUE(description) << description.error;
    const auto text = [&](std::string_view key) {
        return *description.value->find(key)->ifString();
    };
    std::vector<std::string> guids;
    for (const pl::Value& guid : *description.value->find("GUIDs")->ifArray()) {
        guids.push_back(*guid.ifString());
    }
    // The key comes from the daemon's own lookup, so the checks below pass only when the
    // installation and the repository were written with the same key.
    const kbq_key key = transferMACKey();
    const std::string cid = repository + "/" + text("CID");
    const std::string catalogue = cid + "/" + text("Catalog");

    std::uint32_t mac = 0;
    std::uint64_t size = 0;
    std::uint32_t checkError = 99;
    ASSERT_EQ(gw_cidsync_verify(catalogue, 1, key, mac, size, checkError), 0) << checkError;
    EntrySet entries;
    std::vector<std::string> folders;
    ASSERT_EQ(gw_cidsync_catalog(catalogue, guids, entries, &folders, checkError), 0) << checkError;
    for (const std::string& folder : folders) {
        EXPECT_TRUE(fs::is_directory(cid + "/" + folder)) << folder;
    }
    // Every regular file below the folder except the catalogue must have one entry: a package file
    // left out of the catalogue makes this count one higher than entries.size(). The path
    // comparison is by spelling and works because both sides start with the same cid text.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(cid)) {
        files += entry.is_regular_file() && entry.path() != catalogue ? 1 : 0;
    }
    EXPECT_EQ(entries.size(), files);
    for (const FileEntry& entry : entries.entries()) {
        const std::string content = readWholeFile(cid + "/" + entry.path);
        EXPECT_EQ(static_cast<std::uint32_t>(entry.size), content.size()) << entry.path;
        // The MAC is computed afresh over the bytes on disk, so a file changed after the catalogue
        // was written fails here even if its size stayed the same.
        EXPECT_EQ(static_cast<std::uint32_t>(entry.checksum), kbqmaa_of(key, bytesOf(content)))
            << entry.path;
    }
    // The manifest is itself a catalogue entry with size and MAC, so it has to be final before the
    // catalogue is written.
    EXPECT_TRUE(std::any_of(entries.entries().begin(), entries.entries().end(),
                            [](const FileEntry& e) { return e.path == "manifest.dat"; }));
    EXPECT_TRUE(fs::is_regular_file(cid + "/" + text("Package") + "/Contents/Info.plist"));
    // Here 1 means accepted, while the gw_cidsync calls above answer 0 for success.
    EXPECT_EQ(gw_verify_package(cid.c_str(), paths::resolve(paths::kProductDir).c_str()), 1);
}

// GoogleTest constructs a new fixture for each test, so no repository or installation carries over
// from one test to the next.
class RepositoryBuilder : public ::testing::Test {
  protected:
    RepositoryBuilder() {
        fs::create_directories(payload() + "/Applications/Tavrel");
        EXPECT_TRUE(writeWholeFile(payload() + "/Applications/Tavrel/tool", "payload"));
    }
    std::string payload() const { return root_.path() + "/payload"; }
    std::string repository() const { return root_.path() + "/repository"; }

    // Serves both as the parent of the payload and repository folders and as the root the
    // installation is written under.
    testing::ScopedRoot root_;
};

TEST_F(RepositoryBuilder, WrittenRepositoryVerifiesEndToEnd) {
    const TestPki pki;
    RepositoryRecipe recipe;
    recipe.payloadFolder = payload();
    recipe.version = "8.1.7";
    recipe.transferMACKey = "0123abcd";
    std::string error;
    const PackageBuilder builder(pki, recipe);
    ASSERT_TRUE(builder.writeRepository(repository(), &error)) << error;
    // Has to come before expectAccepted, which starts by reading the product description.
    ASSERT_TRUE(builder.writeInstallation(root_.path(), &error)) << error;
    expectAccepted(repository());
    const std::string package =
        repository() + "/" + recipe.cid + "/" + std::string(kInstallerPackage);
    EXPECT_TRUE(fs::exists(package + "/Contents/Payload/Applications/Tavrel/tool"));
    // The version is part of the data file's name: "8.1.7" in the recipe gives "orvex-8.1.7.jdf".
    EXPECT_TRUE(
        fs::exists(package + "/Contents/Payload/Library/Tavrel Anti-Virus/JDF/orvex-8.1.7.jdf"));
    const pl::DecodeResult info = pl::readFile(package + "/Contents/Info.plist");
    ASSERT_TRUE(info);
    EXPECT_EQ(*info.value->find("CFBundleVersion")->ifString(), "8.1.7");
}

// No installation is written, because the key is handed straight to gw_cidsync_verify. The test
// depends on "0123abcd" differing from the default key.
TEST_F(RepositoryBuilder, CatalogueUnderAnotherKeyIsRefused) {
    const TestPki pki;
    RepositoryRecipe recipe;
    recipe.transferMACKey = "0123abcd";
    std::string error;
    ASSERT_TRUE(PackageBuilder(pki, recipe).writeRepository(repository(), &error)) << error;
    std::uint32_t mac = 0;
    std::uint64_t size = 0;
    std::uint32_t checkError = 99;
    const std::string catalogue = repository() + "/" + recipe.cid + "/" + recipe.catalogName;
    EXPECT_EQ(gw_cidsync_verify(catalogue, 1, *parseTransferMACKey(kDefaultTransferMACKey), mac,
                                size, checkError),
              1);
    // A wrong key is not told apart from damage: both words the caller could act on, the result 1
    // and this error, describe a corrupt catalogue.
    EXPECT_EQ(checkError, kGWCheckErrorCatalogueCorrupt);
}

TEST_F(RepositoryBuilder, ProgramWritesARepositoryThatVerifies) {
    // The single quotes keep each path one shell argument even if it holds spaces. Only standard
    // output is discarded, so the program's error output still reaches the test log.
    const std::string command = std::string(TAVREL_MKUPDATE_PATH) + " --payload '" + payload() +
                                "' --version 9.0.0 --repository '" + repository() + "' --root '" +
                                root_.path() + "' > /dev/null";
    const int status = std::system(command.c_str());
    // std::system gives a wait status, not an exit code, so WIFEXITED must hold before WEXITSTATUS
    // means anything. The number printed on failure is the raw status: on Linux an exit code of 1
    // shows as 256.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expectAccepted(repository());
}

// A signature given to the program joins the standard test file's in the package's engine data.
TEST_F(RepositoryBuilder, ProgramAddsGivenSignaturesBesideTheStandardTestFile) {
    // The bars would be pipes to the shell, so the command below has to keep this text in single
    // quotes.
    const std::string signature = "threat|Demo.Update|literal:64656d6f|type=1";
    const std::string command = std::string(TAVREL_MKUPDATE_PATH) + " --payload '" + payload() +
                                "' --version 9.0.1 --repository '" + repository() + "' --root '" +
                                root_.path() + "' --signature '" + signature + "' > /dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expectAccepted(repository());
    // The path is spelled out instead of being read from the product description, so a change to
    // the program's default folder or package names must be made here too.
    const std::string data =
        readWholeFile(repository() + "/tavrel/av8/Contents/Packages/TavrelAV.mpkg/Contents/"
                                     "Payload/Library/Tavrel Anti-Virus/JDF/orvex-9.0.1.jdf");
    EXPECT_NE(data.find(orvex::dataset::standardTestFileSignature()), std::string::npos) << data;
    EXPECT_NE(data.find(signature), std::string::npos) << data;
}

// The vendor layout: the same package, manifest and catalogue under the product id and the
// warehouse tag, each file listed in the index with its size and SHA-256.
TEST_F(RepositoryBuilder, ProgramWritesTheVendorLayoutWithItsIndex) {
    const std::string command = std::string(TAVREL_MKUPDATE_PATH) + " --payload '" + payload() +
                                "' --version 9.0.2 --repository '" + repository() + "' --root '" +
                                root_.path() + "' --product P-1 --tag RECOMMENDED > /dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The two folder levels are the values of --product and --tag, in that order.
    const std::string vendor = repository() + "/P-1/RECOMMENDED";
    std::string why;
    const auto index = fmq::fmq_parse_index(readWholeFile(vendor + "/index"), &why);
    ASSERT_TRUE(index) << why;
    EXPECT_EQ(index->version, "9.0.2");
    std::set<std::string> listed;
    for (const fmq::FMQIndexEntry& entry : index->entries) {
        listed.insert(entry.path);
        const std::string content = readWholeFile(vendor + "/" + entry.path);
        std::array<std::uint8_t, 32> digest{};
        unsigned int length = 0;
        // EVP_Digest returns 1 on success, and a SHA-256 digest fills the 32-byte array exactly.
        ASSERT_EQ(EVP_Digest(content.data(), content.size(), digest.data(), &length, EVP_sha256(),
                             nullptr),
                  1);
        EXPECT_EQ(entry.size, content.size()) << entry.path;
        EXPECT_EQ(entry.sha256, digest) << entry.path;
    }
    std::set<std::string> present;
    for (const auto& entry : fs::recursive_directory_iterator(vendor)) {
        // The index does not list itself. The test is on the file name at any depth, so a payload
        // file called "index" would be listed but not counted as present, and the sets would
        // differ.
        if (entry.is_regular_file() && entry.path().filename() != "index") {
            present.insert(fs::relative(entry.path(), vendor).string());
        }
    }
    // Equality works both ways: a file missing from the index and an entry without a file each
    // fail, whatever order the index uses.
    EXPECT_EQ(listed, present);
    EXPECT_TRUE(listed.contains("manifest.dat"));
    EXPECT_TRUE(listed.contains("tvcatalog.bin"));
    EXPECT_EQ(gw_verify_package(vendor.c_str(), paths::resolve(paths::kProductDir).c_str()), 1);
}

} // namespace
} // namespace tavrel::updatetest
