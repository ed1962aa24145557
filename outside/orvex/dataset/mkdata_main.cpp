// orvex-mkdata: builds a virus-data set for the engine from signature lists.
//
//   orvex-mkdata --root DIR [--data-version TEXT] [--release-date YYYY-MM-DD]
//                [--standard-test-file] LIST...
//
// Each LIST is a text file of signature lines (comments with '#'); it becomes the data file of
// the same base name with the extension ".jdf". --standard-test-file adds the data file
// "testfile.jdf" with the signature of the standard anti-virus test file, built at run time.
// The data set is written under DIR as the engine finds it under TAVREL_ROOT=DIR. A line the
// engine cannot read is refused (exit 2, naming the list, the line and what is wrong) before
// anything is written.

#include "outside/orvex/dataset/data_set_writer.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kUsage = "usage: orvex-mkdata --root DIR [--data-version TEXT] "
                               "[--release-date YYYY-MM-DD] [--standard-test-file] LIST...\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

bool readList(const std::string& path, orvex::dataset::DataFile* file) {
    file->name = std::filesystem::path(path).stem().string() + ".jdf";
    return orvex::dataset::readSignatureList(path, &file->signatures);
}

// Says the first line of the list at `path` that the engine cannot read; false when there is one.
bool listReadable(const std::string& path, const orvex::dataset::DataFile& file) {
    for (const std::string& line : file.signatures) {
        if (const auto problem = orvex::dataset::signatureLineProblem(line)) {
            std::fprintf(stderr, "orvex-mkdata: %s: the engine cannot read the line \"%s\": %s\n",
                         path.c_str(), line.c_str(), problem->c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    orvex::dataset::Description description;
    description.files.clear();
    std::string root;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argument == "--root" && hasValue) {
            root = argv[++i];
        } else if (argument == "--data-version" && hasValue) {
            description.dataVersion = argv[++i];
        } else if (argument == "--release-date" && hasValue) {
            description.releaseDate = argv[++i];
        } else if (argument == "--standard-test-file") {
            description.files.push_back(
                {"testfile.jdf", "", "", {orvex::dataset::standardTestFileSignature()}});
        } else if (argument.starts_with("--")) {
            return usage();
        } else {
            orvex::dataset::DataFile file;
            if (!readList(argument, &file)) {
                std::fprintf(stderr, "orvex-mkdata: cannot read %s\n", argument.c_str());
                return 1;
            }
            if (!listReadable(argument, file)) {
                return 2;
            }
            description.files.push_back(std::move(file));
        }
    }
    if (root.empty()) {
        return usage();
    }
    std::string error;
    if (!orvex::dataset::writeDataSet(description, root, &error)) {
        std::fprintf(stderr, "orvex-mkdata: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
