/*
 * Turns a description of virus data into the files the engine reads. Each data file's text is
 * built in memory, written out and kept, because the container written last lists the SHA-256 of
 * exactly that text. The remaining functions serve callers around that path: they read signature
 * lists, check single lines with the engine's own parser and read the data version back out of a
 * container text.
 */
#include "outside/orvex/dataset/data_set_writer.h"

#include "outside/orvex/data_paths.h"
#include "outside/orvex/dataset/standard_test_file.h"
#include "outside/orvex/engine/signature.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <openssl/evp.h>
#include <sstream>

namespace orvex::dataset {

namespace {

bool writeFile(const std::filesystem::path& path, const std::string& content, std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffered bytes, so a write error that only shows up then, such as a full
    // disk, is still seen by the check below.
    out.close();
    if (!out) {
        *error = "cannot write " + path.string();
        return false;
    }
    return true;
}

} // namespace

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // The byte must be unsigned: a negative char would shift to a negative index. For example 0xAF
    // gives index 10 and then 15, hence "af".
    for (unsigned char byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 15]);
    }
    return text;
}

std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // EVP_Digest answers 1 on success; on failure the caller gets an empty string instead of 64
    // digits.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        return {};
    }
    return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::string standardTestFileSignature() {
    return "threat|Test-File/Standard|literal:" + hex(standardTestFile()) +
           "|maxsize=128;tail=space";
}

std::optional<std::string> signatureLineProblem(std::string_view line) {
    // The engine reads a data file line by line: a line end inside would make two lines of it.
    if (line.find_first_of("\r\n") != std::string_view::npos) {
        return "a signature line holds no line end";
    }
    std::string reason;
    if (!orvex::parseSignature(line, &reason)) {
        return reason;
    }
    return std::nullopt;
}

bool readSignatureList(const std::string& path, std::vector<std::string>* signatures) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // getline strips only the line feed, so a list with CRLF line ends would otherwise leave a
        // carriage return in each signature.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Only a '#' in the first column makes a comment; after leading blanks the line is taken
        // as a signature.
        if (!line.empty() && line.front() != '#') {
            signatures->push_back(line);
        }
    }
    return !in.bad();
}

std::string dataFileText(const DataFile& file) {
    std::string text = "OrvexData 1\n";
    if (!file.date.empty()) {
        text += "Date " + file.date + "\n";
    }
    if (!file.minEngine.empty()) {
        text += "MinEngine " + file.minEngine + "\n";
    }
    for (const std::string& signature : file.signatures) {
        text += signature + "\n";
    }
    return text;
}

std::string containerDataVersion(std::string_view containerText) {
    std::istringstream lines{std::string(containerText)};
    std::string key;
    std::string value;
    // Reads word by word, not line by line, so the version is the single word after "DataVersion"
    // and would end at its first space.
    while (lines >> key) {
        if (key == "DataVersion" && lines >> value) {
            return value;
        }
    }
    return "";
}

std::string containerText(const Description& description,
                          const std::vector<std::string>& fileTexts) {
    std::string text = "OrvexContainer 1\nDataVersion " + description.dataVersion +
                       "\nReleaseDate " + description.releaseDate + "\n[datafiles]\n";
    // File i is paired with text i. Should the two lists differ in length, the surplus of the
    // longer one is not listed.
    for (std::size_t i = 0; i < description.files.size() && i < fileTexts.size(); ++i) {
        text += description.files[i].name + " " + sha256Hex(fileTexts[i]) + "\n";
    }
    text += "[archinfo]\n";
    for (const ArchiveType& type : description.archiveTypes) {
        text += type.type + " " + type.option + "\n";
    }
    return text;
}

bool writeDataSet(const Description& description, const std::string& root, std::string* error) {
    const std::filesystem::path containerFolder = root + std::string(kContainerFolder);
    const std::filesystem::path dataFolder = root + std::string(kDataFileFolder);
    std::error_code failure;
    std::filesystem::create_directories(containerFolder, failure);
    std::filesystem::create_directories(dataFolder, failure);
    if (failure) {
        *error = "cannot create " + containerFolder.string() + ": " + failure.message();
        return false;
    }
    // Kept in the order of description.files, as containerText pairs them by position.
    std::vector<std::string> texts;
    for (const DataFile& file : description.files) {
        texts.push_back(dataFileText(file));
        if (!writeFile(dataFolder / file.name, texts.back(), error)) {
            return false;
        }
    }
    const std::string containerName =
        std::string(kContainerName) + std::string(kContainerExtension);
    // The container comes last: when a data file cannot be written, the function has returned
    // before touching the container.
    return writeFile(containerFolder / containerName, containerText(description, texts), error);
}

} // namespace orvex::dataset
