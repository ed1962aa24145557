/*
 * Builds an update repository on disk, and the installation files that go with it, from one recipe
 * and one test PKI. Data flows one way: the package tree is written first, the manifest digests
 * the installer's files, the catalogue then covers the folder with the manifest in it, and a
 * vendor index covers the catalogue too. Each step reads back what the earlier ones left on disk,
 * so a file changed later makes the lists stale. Failures the code detects end the run with a text
 * in *error, and files already written stay.
 */
#include "autoupdate/testsupport/package_builder.h"

#include "autoupdate/cidsync/transfer_mac_key.h"
#include "autoupdate/testsupport/catalogue_writer.h"
#include "autoupdate/testsupport/manifest_writer.h"
#include "autoupdate/verify/gw_verify_package.h"
#include "outside/fmq/fmq_index.h"
#include "outside/orvex/dataset/data_set_damage.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"

#include <algorithm>
#include <filesystem>
#include <openssl/evp.h>

namespace tavrel::updatetest {
namespace {

namespace fs = std::filesystem;

// Answers false in every case, so that a caller can report and leave in one return statement;
// error may be null.
bool failed(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

std::string backslashed(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Regular files and folders below folder, relative, sorted, skipping excluded.
void listTree(const fs::path& folder, std::vector<std::string>& files,
              std::vector<std::string>& folders, const std::string& excluded = "") {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = fs::relative(entry.path(), folder).generic_string();
        // The comparison is with the whole relative path: excluding "index" skips folder/index but
        // keeps folder/a/index.
        if (relative == excluded) {
            continue;
        }
        if (entry.is_directory()) {
            folders.push_back(relative);
        } else if (entry.is_regular_file()) {
            files.push_back(relative);
        }
    }
    // Directory iteration has no defined order; sorting gives the same list order for the same
    // tree.
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
}

// An empty key text and one that does not parse both end in the default key. The fallback is
// evaluated on every call, so the default itself must parse.
kbq_key keyOf(const RepositoryRecipe& recipe) {
    return parseTransferMACKey(recipe.transferMACKey.empty() ? kDefaultTransferMACKey
                                                             : recipe.transferMACKey)
        .value_or(*parseTransferMACKey(kDefaultTransferMACKey));
}

} // namespace

bool PackageBuilder::writeManifest(const std::string& packageFolder, std::string* error) const {
    const fs::path installer = fs::path(packageFolder) / std::string(kInstallerPackage);
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::error_code failure;
    // The error_code form answers false for a missing folder instead of throwing, so the caller
    // gets a message. Without this check listTree() would throw on it.
    if (!fs::is_directory(installer, failure)) {
        return failed(error, "no installer package in " + packageFolder);
    }
    listTree(installer, files, folders);
    std::vector<ManifestFile> listed;
    for (const std::string& file : files) {
        // listTree() gave paths below the installer package; the prefix makes them relative to
        // packageFolder, where listedFile() opens them and which the manifest's paths start from.
        listed.push_back(listedFile(packageFolder, std::string(kInstallerPackage) + "/" + file));
    }
    // The recipe's signer kind decides whether the manifest is signed by the good signer or by one
    // meant to be refused, such as an expired or revoked one.
    const std::string text = signedManifest(pki_, manifestBody(listed), recipe_.signer).text();
    if (!writeWholeFile(packageFolder + "/" + std::string(kManifestName), text)) {
        return failed(error, "cannot write the manifest");
    }
    return true;
}

bool PackageBuilder::writePackage(const std::string& packageFolder, std::string* error) const {
    const RepositoryRecipe& recipe = recipe_;
    const fs::path contents = fs::path(packageFolder) / std::string(kInstallerPackage) / "Contents";
    const fs::path payload = contents / "Payload";
    std::error_code failure;
    // Folders that already exist are no failure, so a package can be written over an earlier one.
    fs::create_directories(payload, failure);
    if (failure) {
        return failed(error, "cannot make " + payload.string() + ": " + failure.message());
    }
    if (!recipe.payloadFolder.empty()) {
        // The payload is copied before the property list and the engine data are written, so the
        // generated files are laid over it.
        fs::copy(recipe.payloadFolder, payload,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, failure);
        if (failure) {
            return failed(error, "cannot copy the payload: " + failure.message());
        }
    }
    pl::Dictionary info;
    info.emplace("CFBundleIdentifier", pl::Value("com.tavrel.pkg.TavrelAV"));
    info.emplace("CFBundleVersion", pl::Value(recipe.version));
    if (!pl::writeFile(contents / "Info.plist", pl::Value(std::move(info)), pl::Format::Xml)) {
        return failed(error, "cannot write Info.plist");
    }
    orvex::dataset::Description data;
    data.dataVersion = recipe.version;
    // The version names the data file: "8.0.1" gives "orvex-8.0.1.jdf". With no signatures in the
    // recipe, the standard test file's signature is the one entry.
    data.files.push_back(
        {"orvex-" + recipe.version + ".jdf", "", "",
         recipe.signatures.empty()
             ? std::vector<std::string>{orvex::dataset::standardTestFileSignature()}
             : recipe.signatures});
    std::string dataError;
    if (!orvex::dataset::writeDataSet(data, payload.string(), &dataError)) {
        return failed(error, "cannot write the engine data: " + dataError);
    }
    // Changed after its checksum went into the container, as a damaged disk would.
    if (recipe.damagedDataFile &&
        !orvex::dataset::appendToDataFile(payload.string(), data.files.front().name,
                                          "# changed afterwards", orvex::dataset::Checksum::Stale,
                                          &dataError)) {
        return failed(error, "cannot damage the engine data: " + dataError);
    }
    // The manifest comes last because it digests the files as they now stand. Damaged engine data
    // is therefore listed with its damaged bytes: the manifest matches, and the mismatch is left
    // to the engine's own checksum.
    return writeManifest(packageFolder, error);
}

bool PackageBuilder::writeCatalogue(const std::string& cidFolder, std::string* error) const {
    const RepositoryRecipe& recipe = recipe_;
    // One key serves both the MAC in each file record and the trailer over the whole catalogue.
    const kbq_key key = keyOf(recipe);
    CatalogueWriter writer;
    writer.productGuid =
        recipe.productGuid.empty() ? std::string(kTestProductGuid) : recipe.productGuid;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // A catalogue from an earlier run is left out, since a file cannot hold the MAC of its own
    // final bytes. The manifest is not excluded, so it must be written before this call.
    listTree(cidFolder, files, folders, recipe.catalogName);
    for (const std::string& folder : folders) {
        // Folder names get the same separators as the record paths: "Contents/Packages" is stored
        // as "Contents\Packages".
        writer.folders.push_back(backslashed(folder));
    }
    for (const std::string& file : files) {
        // The file is opened by its slashed path and recorded under the backslashed one.
        if (!writer.addFile(cidFolder + "/" + file, backslashed(file), key)) {
            return failed(error, "cannot read " + file);
        }
    }
    if (!writeWholeFile(cidFolder + "/" + recipe.catalogName, writer.bytes(key))) {
        return failed(error, "cannot write the catalogue");
    }
    return true;
}

bool PackageBuilder::writeRepository(const std::string& repositoryFolder,
                                     std::string* error) const {
    // The CID may hold slashes: "tavrel/av8" makes two nested folders, which writePackage()
    // creates.
    const std::string cidFolder = repositoryFolder + "/" + recipe_.cid;
    // The order matters, as the catalogue records the size and MAC of the files the package step
    // writes. If that step fails, no catalogue is written.
    return writePackage(cidFolder, error) && writeCatalogue(cidFolder, error);
}

std::string PackageBuilder::writeVendorRepository(const std::string& repositoryFolder,
                                                  const std::string& productID,
                                                  const std::string& tag,
                                                  std::string* error) const {
    const std::string folder = repositoryFolder + "/" + productID + "/" + tag;
    // The index goes last so that it lists the finished manifest and catalogue. Unlike the
    // catalogue, its paths keep forward slashes.
    if (!writePackage(folder, error) || !writeCatalogue(folder, error) ||
        !writeVendorIndex(folder, recipe_.version, error)) {
        return "";
    }
    return folder;
}

bool writeVendorIndex(const std::string& folder, const std::string& version, std::string* error) {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // The index cannot list its own digest, so one left by an earlier run is skipped.
    listTree(folder, files, folders, "index");
    fmq::FMQIndex index;
    index.version = version;
    for (const std::string& file : files) {
        const std::string bytes = readWholeFile(folder + "/" + file);
        fmq::FMQIndexEntry listed;
        listed.path = file;
        listed.size = bytes.size();
        unsigned int length = 0;
        // The digest goes straight into the entry's array, which must hold the 32 bytes of a
        // SHA-256.
        if (EVP_Digest(bytes.data(), bytes.size(), listed.sha256.data(), &length, EVP_sha256(),
                       nullptr) != 1) {
            return failed(error, "cannot digest " + file);
        }
        index.entries.push_back(std::move(listed));
    }
    if (!writeWholeFile(folder + "/index", fmq::fmq_index_text(index))) {
        return failed(error, "cannot write the index");
    }
    return true;
}

// An empty GUID or key falls back to the same default that writeCatalogue() uses, so the
// description and the catalogue made from one recipe agree.
pl::Value PackageBuilder::productDescription() const {
    const RepositoryRecipe& recipe = recipe_;
    pl::Dictionary description;
    description.emplace("GUIDs", pl::Value(pl::Array{pl::Value(recipe.productGuid.empty()
                                                                   ? std::string(kTestProductGuid)
                                                                   : recipe.productGuid)}));
    description.emplace("Updater", pl::Value("TavrelAutoUpdate"));
    description.emplace("Package", pl::Value(kInstallerPackage));
    description.emplace("URL", pl::Value(recipe.url));
    description.emplace("CID", pl::Value(recipe.cid));
    description.emplace("Catalog", pl::Value(recipe.catalogName));
    description.emplace("Server", pl::Value("server.txt"));
    description.emplace(std::string(kTransferMACKeySetting),
                        pl::Value(recipe.transferMACKey.empty()
                                      ? std::string(kDefaultTransferMACKey)
                                      : recipe.transferMACKey));
    return pl::Value(std::move(description));
}

bool PackageBuilder::writeInstallation(const std::string& root, std::string* error) const {
    // The root is put directly before the fixed paths with no separator added.
    const std::string product = root + std::string(paths::kProductDir);
    std::error_code failure;
    fs::create_directories(product, failure);
    if (failure) {
        return failed(error, "cannot make " + product + ": " + failure.message());
    }
    if (!pl::writeFile(root + std::string(paths::kProductDescription), productDescription(),
                       pl::Format::Xml)) {
        return failed(error, "cannot write the product description");
    }
    // This needs the product folder made above, because opening a file for writing does not create
    // its folder.
    if (!pki_.writeTrustFiles(product)) {
        return failed(error, "cannot write the trust files");
    }
    return true;
}

} // namespace tavrel::updatetest
