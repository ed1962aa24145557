// Writing a virus-data set in the engine's format (outside/orvex/README.md): data files of
// signature lines into the "JDF" folder and the container listing them, with their SHA-256
// checksums and the archive types, into the "VDB" folder, both under a root prefix. Used by the
// builder tool (orvex-mkdata), by the engine's tests and by the benchmarks. The writer takes the
// lines as given (tests write data the engine refuses); the tools check each line first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::dataset {

struct DataFile {
    std::string name;      // file name in the JDF folder, for example "main.jdf"
    std::string date;      // "YYYY-MM-DD" or empty
    std::string minEngine; // "3.0" or empty
    std::vector<std::string> signatures;
};

struct ArchiveType {
    std::string type;
    std::string option;
};

struct Description {
    std::string dataVersion = "1.0.0";
    std::string releaseDate = "2024-06-01";
    std::vector<DataFile> files;
    std::vector<ArchiveType> archiveTypes = {{"zip", "Zip"}, {"gzip", "GZip"}};
};

std::string hex(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

// The signature line of the standard anti-virus test file: at the start of the content, at most
// 128 bytes in all, followed by white space only.
std::string standardTestFileSignature();

// Why the engine would not read `line` as one signature line of a data file, in the words of the
// engine's own reader (outside/orvex/engine/signature.h), or nothing when it reads it. A writer
// refuses such a line rather than write a data file the engine would refuse whole.
std::optional<std::string> signatureLineProblem(std::string_view line);

// Appends the signature lines of a list file: each line that is neither empty nor a comment ('#'),
// without a trailing carriage return. False when the file cannot be read.
bool readSignatureList(const std::string& path, std::vector<std::string>* signatures);

std::string dataFileText(const DataFile& file);
// The container text for files whose texts are given in the same order.
std::string containerText(const Description& description,
                          const std::vector<std::string>& fileTexts);

// The data version a container text names ("" when it names none): what tests read back of a
// data set something else wrote or installed.
std::string containerDataVersion(std::string_view containerText);

// Writes the data set under root (a TAVREL_ROOT prefix); false with a reason on failure.
bool writeDataSet(const Description& description, const std::string& root, std::string* error);

} // namespace orvex::dataset
