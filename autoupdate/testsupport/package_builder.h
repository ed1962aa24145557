// Building update repositories for tests and the demo (the program tavrel-mkupdate): an
// installer package tree, its signed "manifest.dat", the catalogue of the folder, and the
// installation files that accept it (installed-product description, trust anchors, revocation
// lists).
//
// Layout of a repository folder, as an HTTP server or file share serves it:
//   <repository>/<CID>/<Catalog>                      the catalogue, MAC under the transfer key
//   <repository>/<CID>/manifest.dat                   signed list of the package's files
//   <repository>/<CID>/Contents/Packages/TavrelAV.mpkg/Contents/Info.plist (CFBundleVersion)
//   <repository>/<CID>/Contents/Packages/TavrelAV.mpkg/Contents/Payload/... the payload and the
//       engine's data set, its data file named by the version
// A vendor repository, as the outside update library reads it, holds the same files in
// <repository>/<product id>/<warehouse tag>/, beside their "index" (outside/fmq/fmq_index.h).
// Not for: installed programs (test and demo code only).
#pragma once

#include "autoupdate/testsupport/test_pki.h"
#include "platform/plist/value.h"

#include <string>
#include <vector>

namespace tavrel::updatetest {

struct RepositoryRecipe {
    std::string version = "8.0.1";
    std::string payloadFolder; // copied below Contents/Payload when not empty
    // Engine signature lines; empty: the standard anti-virus test file only.
    std::vector<std::string> signatures;
    SignerKind signer = SignerKind::Good;
    std::string cid = "tavrel/av8";
    std::string catalogName = "tvcatalog.bin";
    std::string productGuid;    // empty: kTestProductGuid
    std::string transferMACKey; // empty: the built-in default
    std::string url = "https://updates.invalid/";
    // A byte of the data file changed after its checksum went into the container: a package
    // valid and signed whose data the engine refuses.
    bool damagedDataFile = false;
};

// Writes the parts of one repository, all signed by one test PKI (which must outlive it).
class PackageBuilder {
  public:
    PackageBuilder(const TestPki& pki, RepositoryRecipe recipe)
        : pki_(pki), recipe_(std::move(recipe)) {}

    // The installer package (Info.plist, payload, engine data) below packageFolder and the
    // signed manifest of every regular file below the installer package into packageFolder.
    bool writePackage(const std::string& packageFolder, std::string* error) const;
    // The signed manifest of every regular file below the installer package of packageFolder.
    bool writeManifest(const std::string& packageFolder, std::string* error) const;
    // The catalogue of every file in cidFolder (folder table and records, "\" separators).
    bool writeCatalogue(const std::string& cidFolder, std::string* error) const;
    // Package, manifest and catalogue into repositoryFolder/<CID>.
    bool writeRepository(const std::string& repositoryFolder, std::string* error) const;
    // Package, manifest, catalogue and index into repositoryFolder/<productID>/<tag>; answers
    // that folder, or "" on failure.
    std::string writeVendorRepository(const std::string& repositoryFolder,
                                      const std::string& productID, const std::string& tag,
                                      std::string* error) const;

    // The installed-product description that matches the repository: GUIDs, Updater, Package,
    // URL, CID, Catalog, Server and TransferMACKey.
    pl::Value productDescription() const;
    // Below a root prefix: the product description, "tv_rootca.crt" and "tv.crl" in the
    // product folder.
    bool writeInstallation(const std::string& root, std::string* error) const;

    const RepositoryRecipe& recipe() const { return recipe_; }

  private:
    const TestPki& pki_;
    RepositoryRecipe recipe_;
};

// The index of every regular file below folder (except the index itself) under `version`,
// written as folder/index.
bool writeVendorIndex(const std::string& folder, const std::string& version, std::string* error);

} // namespace tavrel::updatetest
