// Changing a data set after it was built, as a bad update or a damaged disk would: what the tests
// of the engines' users put in place by hand to see that data the engine cannot load never takes
// protection away.
//
// Not for: writing data sets (data_set_writer.h).
#pragma once

#include <string>
#include <vector>

namespace orvex::dataset {

// Whether the container is made to list the changed data file's new checksum (the change then
// reaches the engine's reading of the file) or keeps the one of the file as built.
enum class Checksum { Matching, Stale };

// Adds `line` to the data file `name` of the data set under `root` (a TAVREL_ROOT prefix); false
// with a reason when the data set is not there.
bool appendToDataFile(const std::string& root, const std::string& name, const std::string& line,
                      Checksum checksum, std::string* error);

// A change after which the engine cannot load the data set: a line for appendToDataFile.
struct UnloadableChange {
    std::string what;
    std::string line;
    Checksum checksum;
};
// A signature line the engine cannot read (a misspelt attribute) under a matching checksum, and a
// data file changed after its data set was built.
std::vector<UnloadableChange> unloadableChanges();

} // namespace orvex::dataset
