// tavrel-mkupdate: writes an update repository for tests and the demo, and the installation files
// that accept it. A new test certificate authority is made on every run (no key is kept), so the
// repository and the installation written by one run belong together.
//
//   tavrel-mkupdate --payload <folder> --version <version> --repository <folder> --root <folder>
//                   [--cid <path>] [--catalog <name>] [--key <8 hex digits>]
//                   [--signature <engine signature line>]... [--signatures <list file>]...
//                   [--product <product id> --tag <warehouse tag>] [--damaged-data]
//
// The package's engine data holds the standard anti-virus test file's signature and, in the order
// given, each --signature line and the lines of each --signatures list (signature lines, '#'
// comments), the format outside/orvex/data/ keeps the demo's signatures in. A line the engine
// cannot read is refused (exit 2, naming the line and what is wrong), as is a payload folder that
// is not there: a package the engine refuses is no package to hand out.
// With --product and --tag the same files also go into <repository>/<product id>/<warehouse tag>,
// beside the index the outside update library reads there (the vendor layout).
// --root is a root prefix (TAVREL_ROOT): the product description, "tv_rootca.crt" and "tv.crl"
// go into its "/Library/Tavrel Anti-Virus". Never installed.
// --damaged-data changes a byte of the package's data file after its checksum went into the
// container: a package valid and signed whose data the engine refuses, for trying the update's
// own check of the data it installs.
//
// Everything is written beside its place first and moved in at the end: on any failure nothing of
// this run is left, in the repository or under the root, and what was there before is there again.
#include "autoupdate/testsupport/package_builder.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "platform/paths/paths.h"
#include "platform/posix/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: tavrel-mkupdate --payload <folder> --version <version> --repository <folder> "
    "--root <folder> [--cid <path>] [--catalog <name>] [--key <8 hex digits>] "
    "[--signature <line>]... [--signatures <list file>]... "
    "[--product <product id> --tag <warehouse tag>] [--damaged-data]\n";

constexpr int kFailed = 1;

bool takesAnything(std::string_view) {
    return true; // the options' own reader below says what is wrong
}

int usage() {
    static_cast<void>(std::fwrite(kUsage.data(), 1, kUsage.size(), stderr));
    return tavrel::kExitUsage;
}

// Says why the engine cannot read `line` (from `where`); false when it cannot.
bool readable(const std::string& line, const std::string& where) {
    const std::optional<std::string> problem = orvex::dataset::signatureLineProblem(line);
    if (problem) {
        std::fprintf(stderr,
                     "tavrel-mkupdate: %sthe engine cannot read the signature line \"%s\": %s\n",
                     where.c_str(), line.c_str(), problem->c_str());
    }
    return !problem;
}

// What this run put in place, taken away again unless it is kept: folders it made, and places it
// filled (with what was there before set aside, to be put back).
class Placement {
  public:
    Placement() = default;
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;

    ~Placement() {
        std::error_code ignored;
        if (!kept_) {
            for (auto filled = filled_.rbegin(); filled != filled_.rend(); ++filled) {
                fs::remove_all(filled->place, ignored);
                if (!filled->before.empty()) {
                    fs::rename(filled->before, filled->place, ignored);
                }
            }
            for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
                fs::remove_all(*made, ignored);
            }
        }
        for (auto scratch = scratch_.rbegin(); scratch != scratch_.rend(); ++scratch) {
            fs::remove_all(*scratch, ignored);
        }
    }

    // Makes `folder` with the folders above it that are missing.
    bool makeFolders(const fs::path& folder, std::string* error) {
        fs::path top;
        for (fs::path at = folder; !fs::exists(at); at = at.parent_path()) {
            top = at;
            if (at == at.parent_path()) {
                break;
            }
        }
        std::error_code failure;
        fs::create_directories(folder, failure);
        if (!top.empty()) {
            made_.push_back(top);
        }
        if (failure) {
            *error = "cannot make " + folder.string() + ": " + failure.message();
            return false;
        }
        return true;
    }

    // A folder of its own inside `folder` (on the same file system as what goes there, so that
    // its contents move in by renaming), removed at the end whatever happens.
    fs::path scratchIn(const fs::path& folder, std::string* error) {
        std::string pattern = (folder / ".tavrel-mkupdate-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            *error = "cannot make a folder in " + folder.string() + ": " + std::strerror(errno);
            return {};
        }
        scratch_.emplace_back(pattern);
        return scratch_.back();
    }

    // Moves `written` to `place`, setting aside into `aside` what was there.
    bool fill(const fs::path& written, const fs::path& place, const fs::path& aside,
              std::string* error) {
        if (!makeFolders(place.parent_path(), error)) {
            return false;
        }
        std::error_code failure;
        Filled filled{place, {}};
        if (fs::exists(fs::symlink_status(place))) {
            fs::rename(place, aside, failure);
            if (failure) {
                *error = "cannot move " + place.string() + " aside: " + failure.message();
                return false;
            }
            filled.before = aside;
        }
        fs::rename(written, place, failure);
        filled_.push_back(std::move(filled));
        if (failure) {
            *error = "cannot move " + place.string() + " into place: " + failure.message();
            return false;
        }
        return true;
    }

    void keep() { kept_ = true; }

  private:
    struct Filled {
        fs::path place;
        fs::path before;
    };
    std::vector<fs::path> made_;
    std::vector<fs::path> scratch_;
    std::vector<Filled> filled_;
    bool kept_ = false;
};

struct Destinations {
    std::string repository;
    std::string root;
    std::string product;
    std::string tag;
};

// Writes the repository and the installation files into scratch folders, then moves each part
// into its place.
bool writeAll(const tavrel::updatetest::PackageBuilder& builder, const Destinations& to,
              std::string* error) {
    Placement placement;
    const fs::path repository = fs::absolute(to.repository);
    const fs::path product = fs::absolute(to.root + std::string(tavrel::paths::kProductDir));
    if (!placement.makeFolders(repository, error) || !placement.makeFolders(product, error)) {
        return false;
    }
    const fs::path written = placement.scratchIn(repository, error);
    const fs::path installation =
        written.empty() ? fs::path() : placement.scratchIn(product, error);
    if (installation.empty()) {
        return false;
    }
    std::vector<std::string> parts = {builder.recipe().cid};
    if (!builder.writeRepository(written.string(), error)) {
        return false;
    }
    if (!to.product.empty()) {
        parts.push_back(to.product + "/" + to.tag);
        if (builder.writeVendorRepository(written.string(), to.product, to.tag, error).empty()) {
            return false;
        }
    }
    if (!builder.writeInstallation(installation.string(), error)) {
        return false;
    }
    const fs::path aside = placement.scratchIn(repository, error);
    if (aside.empty()) {
        return false;
    }
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (!placement.fill(written / parts[index], repository / parts[index],
                            aside / std::to_string(index), error)) {
            return false;
        }
    }
    const fs::path writtenProduct = installation.string() + std::string(tavrel::paths::kProductDir);
    std::vector<fs::path> names;
    std::error_code failure;
    for (const fs::directory_entry& file : fs::directory_iterator(writtenProduct, failure)) {
        names.push_back(file.path().filename());
    }
    if (failure) {
        *error = "cannot list " + writtenProduct.string() + ": " + failure.message();
        return false;
    }
    for (const fs::path& name : names) {
        if (!placement.fill(writtenProduct / name, product / name, installation / name, error)) {
            return false;
        }
    }
    placement.keep();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (const auto status = tavrel::answerCommandLine(argc, argv, kUsage, takesAnything)) {
        return *status;
    }
    tavrel::updatetest::RepositoryRecipe recipe;
    Destinations to;
    // The one option without a value may stand anywhere.
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--damaged-data") == 0) {
            recipe.damagedDataFile = true;
        } else {
            arguments.emplace_back(argv[i]);
        }
    }
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        const std::string& value = arguments[i + 1];
        if (option == "--payload") {
            recipe.payloadFolder = value;
        } else if (option == "--version") {
            recipe.version = value;
        } else if (option == "--repository") {
            to.repository = value;
        } else if (option == "--root") {
            to.root = value;
        } else if (option == "--cid") {
            recipe.cid = value;
        } else if (option == "--catalog") {
            recipe.catalogName = value;
        } else if (option == "--key") {
            recipe.transferMACKey = value;
        } else if (option == "--product") {
            to.product = value;
        } else if (option == "--tag") {
            to.tag = value;
        } else if (option == "--signature" || option == "--signatures") {
            if (recipe.signatures.empty()) {
                recipe.signatures.push_back(orvex::dataset::standardTestFileSignature());
            }
            if (option == "--signature") {
                if (!readable(value, "")) {
                    return tavrel::kExitUsage;
                }
                recipe.signatures.push_back(value);
                continue;
            }
            std::vector<std::string> listed;
            if (!orvex::dataset::readSignatureList(value, &listed)) {
                std::fprintf(stderr, "tavrel-mkupdate: cannot read %s\n", value.c_str());
                return kFailed;
            }
            for (std::string& line : listed) {
                if (!readable(line, value + ": ")) {
                    return tavrel::kExitUsage;
                }
                recipe.signatures.push_back(std::move(line));
            }
        } else {
            return usage();
        }
    }
    if (arguments.size() % 2 != 0 || to.repository.empty() || to.root.empty() ||
        recipe.version.empty() || to.product.empty() != to.tag.empty()) {
        return usage();
    }
    std::error_code failure;
    if (!recipe.payloadFolder.empty() && !fs::is_directory(recipe.payloadFolder, failure)) {
        std::fprintf(
            stderr, "tavrel-mkupdate: the payload folder %s %s\n", recipe.payloadFolder.c_str(),
            fs::exists(recipe.payloadFolder, failure) ? "is not a folder" : "does not exist");
        return tavrel::kExitUsage;
    }
    try {
        const tavrel::updatetest::TestPki pki;
        std::string error;
        if (!writeAll(tavrel::updatetest::PackageBuilder(pki, recipe), to, &error)) {
            std::fprintf(stderr, "tavrel-mkupdate: %s\n", error.c_str());
            return kFailed;
        }
    } catch (const std::exception& thrown) {
        std::fprintf(stderr, "tavrel-mkupdate: %s\n", thrown.what());
        return kFailed;
    }
    std::printf("%s/%s\n", to.repository.c_str(), recipe.cid.c_str());
    if (!to.product.empty()) {
        std::printf("%s/%s/%s\n", to.repository.c_str(), to.product.c_str(), to.tag.c_str());
    }
    return 0;
}
