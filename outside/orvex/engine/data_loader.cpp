/*
 * Builds one DataSet from the container and the data files it lists. The container is read first,
 * since it supplies the file names and checksums, and without a readable and valid one the load
 * ends at once. Problems with single data files are only noted while the loop goes through all of
 * them; partialDataAllowed then decides whether they fail the load or reduce it to a warning. The
 * signatures of the usable files are joined in container order, counted and indexed.
 */
#include "outside/orvex/engine/data_loader.h"

#include "outside/orvex/data_paths.h"
#include "outside/orvex/engine/file_reading.h"
#include "outside/orvex/engine/sha256.h"
#include "outside/orvex/orvex_host.h"
#include "platform/paths/paths.h"

#include <set>

namespace orvex {

namespace {

constexpr std::size_t kLargestContainer = 1024 * 1024;
constexpr std::size_t kLargestDataFile = 256 * 1024 * 1024;

const FileCalls kHostCalls{VENG_open, VENG_read, VENG_close, nullptr};

enum class FileProblem { None, Missing, Damaged };

struct LoadedFile {
    DataFileState state;
    FileProblem problem = FileProblem::None;
    std::vector<Signature> signatures;
};

LoadedFile loadDataFile(const DataFileEntry& entry, const std::string& folder, std::time_t now) {
    LoadedFile file;
    file.state.path = folder + "/" + entry.name;
    // Set before anything can go wrong, so that each early return below reports the file as failed
    // unless it sets another state.
    file.state.state = ORVEX_JDF_STATE_FAILED;
    std::string content;
    switch (readWholeFile(kHostCalls, file.state.path, kLargestDataFile, &content)) {
    case ReadStatus::Ok:
        break;
    case ReadStatus::Missing:
    case ReadStatus::Unreadable:
        file.problem = FileProblem::Missing;
        return file;
    case ReadStatus::TooLarge:
        file.problem = FileProblem::Damaged;
        return file;
    }
    const auto checksum = sha256(content);
    // The content is parsed only when its checksum equals the container's; a mismatch, a failed
    // hash and a parse error all end as Damaged.
    auto parsed =
        checksum && *checksum == entry.checksum ? parseDataFile(content, nullptr) : std::nullopt;
    if (!parsed) {
        file.problem = FileProblem::Damaged;
        return file;
    }
    // A file that needs a newer engine, such as 3.3 with engine 3.2, contributes no signatures but
    // leaves problem at None, so it neither fails the load nor causes a warning.
    if (parsed->minimumEngine && *parsed->minimumEngine > kEngineVersion) {
        file.state.state = ORVEX_JDF_STATE_INCOMPATIBLE;
        return file;
    }
    // Whole days since the epoch are compared: a file 90 days old counts as loaded, one of 91 days
    // as outdated. Its signatures are used either way, and a file without a date is not outdated.
    const std::int64_t today = static_cast<std::int64_t>(now / 86400);
    const bool outdated =
        parsed->date && today - daysSinceEpoch(*parsed->date) > kOutdatedAfterDays;
    file.state.state = outdated ? ORVEX_JDF_STATE_OUTDATED : ORVEX_JDF_STATE_LOADED;
    file.state.signatureCount = static_cast<std::uint32_t>(parsed->signatures.size());
    file.signatures = std::move(parsed->signatures);
    return file;
}

// Counts distinct names, so several signatures for one threat count once, and those with the
// outcome Error are left out.
std::uint32_t countThreats(const std::vector<Signature>& signatures) {
    std::set<std::string_view> names;
    for (const Signature& signature : signatures) {
        if (signature.outcome != Outcome::Error) {
            names.insert(signature.name);
        }
    }
    return static_cast<std::uint32_t>(names.size());
}

} // namespace

LoadOutcome loadVirusData(bool partialDataAllowed, std::time_t now) {
    const std::string containerPath =
        tavrel::paths::resolve(std::string(kContainerFolder) + "/" + std::string(kContainerName) +
                               std::string(kContainerExtension));
    std::string text;
    switch (readWholeFile(kHostCalls, containerPath, kLargestContainer, &text)) {
    case ReadStatus::Ok:
        break;
    case ReadStatus::Missing:
    case ReadStatus::Unreadable:
        return {ORVEX_E_MAIN_DATA_MISSING, nullptr};
    case ReadStatus::TooLarge:
        return {ORVEX_E_DATA_CORRUPT, nullptr};
    }
    auto container = parseContainer(text, nullptr);
    if (!container) {
        return {ORVEX_E_DATA_CORRUPT, nullptr};
    }

    auto data = std::make_shared<DataSet>();
    data->dataVersion = container->dataVersion;
    data->releaseDate = container->releaseDate;
    data->containerPath = containerPath;
    data->archiveTypes = container->archiveTypes;

    const std::string folder = tavrel::paths::resolve(kDataFileFolder);
    bool missing = false;
    bool damaged = false;
    for (const DataFileEntry& entry : container->dataFiles) {
        LoadedFile file = loadDataFile(entry, folder, now);
        missing = missing || file.problem == FileProblem::Missing;
        damaged = damaged || file.problem == FileProblem::Damaged;
        data->files.push_back(std::move(file.state));
        std::move(file.signatures.begin(), file.signatures.end(),
                  std::back_inserter(data->signatures));
    }
    // Missing files are tested first, so a load with both missing and damaged files reports the
    // missing one.
    if (missing && !partialDataAllowed) {
        return {ORVEX_E_DATA_FILE_MISSING, nullptr};
    }
    if (damaged && !partialDataAllowed) {
        return {ORVEX_E_DATA_CORRUPT, nullptr};
    }
    data->threatCount = countThreats(data->signatures);
    // The index is built from the complete list, so this has to follow the loop that appends
    // signatures.
    data->index = SignatureIndex(data->signatures);
    return {(missing || damaged) ? ORVEX_S_DATA_WARNING : ORVEX_S_OK, std::move(data)};
}

} // namespace orvex
