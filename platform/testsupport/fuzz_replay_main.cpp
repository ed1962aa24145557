// The main of every fuzz target's replay program: runs the target's LLVMFuzzerTestOneInput once
// over each file in the folders (or files) named on the command line, so that the sanitizer
// build replays the checked-in seeds and the reproducers of every crash ever found under ctest,
// without clang or libFuzzer. Deep runs use the libFuzzer build instead (scripts/fuzz).
//
// A missing or empty corpus fails, so that no fuzz target goes without seeds.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> inputs;
    std::error_code error;
    if (std::filesystem::is_regular_file(root, error)) {
        inputs.push_back(root);
        return inputs;
    }
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) {
            inputs.push_back(it->path());
        }
    }
    // A fixed order, so that a failure names the same input on every run.
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER_OR_FILE...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::size_t replayed = 0;
    for (int arg = 1; arg < argc; ++arg) {
        const auto inputs = inputs_of(argv[arg]);
        if (inputs.empty()) {
            std::fprintf(stderr, "%s: no inputs in %s\n", argv[0], argv[arg]);
            return 1;
        }
        for (const auto& input : inputs) {
            std::ifstream file(input, std::ios::binary);
            std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                            std::istreambuf_iterator<char>()};
            if (!file.good() && !file.eof()) {
                std::fprintf(stderr, "%s: cannot read %s\n", argv[0], input.c_str());
                return 1;
            }
            // Named before it runs, so that a sanitizer report follows the name of its input.
            std::fprintf(stderr, "replaying %s\n", input.c_str());
            // A buffer of the input's own size, so that an over-read is caught as libFuzzer
            // would catch it.
            std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
            LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
            ++replayed;
        }
    }
    std::fprintf(stderr, "%s: %zu inputs replayed\n", argv[0], replayed);
    return 0;
}
