// The standard anti-virus test file, built at run time. Its text must never appear in any file of
// the repository (other scanners would rightly flag the file), so only a transformed form is kept.
#pragma once

#include <string>

namespace orvex::dataset {

// The 68-byte test string.
std::string standardTestFile();

} // namespace orvex::dataset
