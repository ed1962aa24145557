/*
 * Changes an already written data set in place, so that tests can see how users of the engine cope
 * with data that will not load. A line is added to a data file, and the container's checksum for
 * that file is either brought up to date or left behind. The ready-made changes at the end each
 * pair such a line with the checksum choice to append it with.
 */
#include "outside/orvex/dataset/data_set_damage.h"

#include "outside/orvex/data_paths.h"
#include "outside/orvex/dataset/data_set_writer.h"

#include <fstream>
#include <optional>
#include <sstream>

namespace orvex::dataset {
namespace {

// Nothing means the file could not be opened; an empty file still gives an empty string.
std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

} // namespace

bool appendToDataFile(const std::string& root, const std::string& name, const std::string& line,
                      Checksum checksum, std::string* error) {
    const std::string dataFile = root + std::string(kDataFileFolder) + "/" + name;
    const std::string container = root + std::string(kContainerFolder) + "/" +
                                  std::string(kContainerName) + std::string(kContainerExtension);
    const std::optional<std::string> before = readText(dataFile);
    std::optional<std::string> listing = readText(container);
    if (!before || !listing) {
        *error = "no data set with " + name + " under " + root;
        return false;
    }
    const std::string after = *before + line + "\n";
    if (checksum == Checksum::Matching) {
        const std::string built = sha256Hex(*before);
        // The entry is found by the checksum of the text before the change, not by the file's
        // name. A second Matching change therefore builds on the first, while one that follows a
        // Stale change finds no entry and fails.
        const std::size_t at = listing->find(built);
        if (at == std::string::npos) {
            *error = "the container does not list " + name + " as built";
            return false;
        }
        listing->replace(at, built.size(), sha256Hex(after));
    }
    if (!writeText(dataFile, after) || !writeText(container, *listing)) {
        *error = "cannot write the data set under " + root;
        return false;
    }
    return true;
}

std::vector<UnloadableChange> unloadableChanges() {
    return {
        {"a signature line the engine cannot read",
         "threat|Demo.Mine|literal:" + hex("MY-OWN-THREAT") + "|typ=1", Checksum::Matching},
        {"a data file damaged after its data set was built", "# changed afterwards",
         Checksum::Stale},
    };
}

} // namespace orvex::dataset
