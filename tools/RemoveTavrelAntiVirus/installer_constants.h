// The installer's shared constants: which installer states are failures or completions, and the
// installer's own text for each. Plain functions of the state; no widgets, no I/O.
#pragma once

#include <string_view>

namespace tavrel::removal {

// Bit `state` of 0x2007FE; false above 21 (and below 0).
bool isFailureState(int state);
// Bit `state` of 0x2007FF; false above 21 (and below 0).
bool isCompletionState(int state);
// The installer's text for the state ("The installation was successful.", "Preparing", ...),
// "Unknown state" for a state it does not know.
std::string_view getNameForState(int state);

} // namespace tavrel::removal
