// tavrel-mkupdate: writes an update repository for tests and the demo, and the installation files
// that accept it. A new test certificate authority is made on every run (no key is kept), so the
// repository and the installation written by one run belong together.
//
//   tavrel-mkupdate --payload <folder> --version <version> --repository <folder> --root <folder>
//                   [--cid <path>] [--catalog <name>] [--key <8 hex digits>]
//                   [--signature <engine signature line>]... [--signatures <list file>]...
//                   [--product <product id> --tag <warehouse tag>]
//
// The package's engine data holds the standard anti-virus test file's signature and, in the order
// given, each --signature line and the lines of each --signatures list (signature lines, '#'
// comments), the format outside/orvex/data/ keeps the demo's signatures in.
// With --product and --tag the same files also go into <repository>/<product id>/<warehouse tag>,
// beside the index the outside update library reads there (the vendor layout).
// --root is a root prefix (TAVREL_ROOT): the product description, "tv_rootca.crt" and "tv.crl"
// go into its "/Library/Tavrel Anti-Virus". Never installed.
#include "autoupdate/testsupport/package_builder.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "platform/posix/command_line.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "usage: tavrel-mkupdate --payload <folder> --version <version> --repository <folder> "
    "--root <folder> [--cid <path>] [--catalog <name>] [--key <8 hex digits>] "
    "[--signature <line>]... [--signatures <list file>]... "
    "[--product <product id> --tag <warehouse tag>]\n";

bool takesAnything(std::string_view) {
    return true; // the options' own reader below says what is wrong
}

int usage() {
    static_cast<void>(std::fwrite(kUsage.data(), 1, kUsage.size(), stderr));
    return tavrel::kExitUsage;
}

} // namespace

int main(int argc, char** argv) {
    if (const auto status = tavrel::answerCommandLine(argc, argv, kUsage, takesAnything)) {
        return *status;
    }
    tavrel::updatetest::RepositoryRecipe recipe;
    std::string repository;
    std::string root;
    std::string product;
    std::string tag;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--payload") {
            recipe.payloadFolder = value;
        } else if (option == "--version") {
            recipe.version = value;
        } else if (option == "--repository") {
            repository = value;
        } else if (option == "--root") {
            root = value;
        } else if (option == "--cid") {
            recipe.cid = value;
        } else if (option == "--catalog") {
            recipe.catalogName = value;
        } else if (option == "--key") {
            recipe.transferMACKey = value;
        } else if (option == "--product") {
            product = value;
        } else if (option == "--tag") {
            tag = value;
        } else if (option == "--signature" || option == "--signatures") {
            if (recipe.signatures.empty()) {
                recipe.signatures.push_back(orvex::dataset::standardTestFileSignature());
            }
            if (option == "--signature") {
                recipe.signatures.push_back(value);
            } else if (!orvex::dataset::readSignatureList(value, &recipe.signatures)) {
                std::fprintf(stderr, "tavrel-mkupdate: cannot read %s\n", value.c_str());
                return 1;
            }
        } else {
            return usage();
        }
    }
    if (argc % 2 == 0 || repository.empty() || root.empty() || recipe.version.empty() ||
        product.empty() != tag.empty()) {
        return usage();
    }
    try {
        const tavrel::updatetest::TestPki pki;
        std::string error;
        const tavrel::updatetest::PackageBuilder builder(pki, recipe);
        if (!builder.writeRepository(repository, &error) ||
            (!product.empty() &&
             builder.writeVendorRepository(repository, product, tag, &error).empty()) ||
            !builder.writeInstallation(root, &error)) {
            std::fprintf(stderr, "tavrel-mkupdate: %s\n", error.c_str());
            return 1;
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "tavrel-mkupdate: %s\n", failure.what());
        return 1;
    }
    std::printf("%s/%s\n", repository.c_str(), recipe.cid.c_str());
    if (!product.empty()) {
        std::printf("%s/%s/%s\n", repository.c_str(), product.c_str(), tag.c_str());
    }
    return 0;
}
