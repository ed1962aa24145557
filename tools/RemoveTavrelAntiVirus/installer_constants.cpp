/*
 * Sorts a numeric installer state by testing its bit in two masks and names it through a switch.
 * Masks and switch do not share a source, so a new state has to be entered in each.
 */
#include "tools/RemoveTavrelAntiVirus/installer_constants.h"

#include <cstdint>

namespace tavrel::removal {
namespace {

// Bits 1 to 10 and 21. The completion mask adds bit 0, so state 0 completes without failing, and
// 11 to 20 are steps in neither.
constexpr std::uint32_t kFailureStates = 0x2007FE;
constexpr std::uint32_t kCompletionStates = 0x2007FF;
constexpr int kLastKnownState = 21;

// The range test comes before the shift, because a negative or oversized shift count is undefined.
bool hasBit(std::uint32_t mask, int state) {
    return state >= 0 && state <= kLastKnownState && ((mask >> state) & 1U) != 0;
}

} // namespace

bool isFailureState(int state) {
    return hasBit(kFailureStates, state);
}

bool isCompletionState(int state) {
    return hasBit(kCompletionStates, state);
}

std::string_view getNameForState(int state) {
    switch (state) {
    case 0:
        return "The installation was successful.";
    case 1:
    case 2:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 21:
        return "The installation failed.";
    case 3:
        return "An incompatible product is installed.";
    case 4:
        return "Insufficient disk space to install.";
    case 11:
        return "Preparing";
    case 12:
        return "Restoring";
    case 13:
        return "Fixing";
    case 14:
        return "Downloading";
    case 15:
        return "Installing";
    case 16:
        return "Validating";
    case 17:
        return "Running executables";
    case 18:
        return "Starting services";
    case 19:
        return "Stopping services";
    case 20:
        return "Removing";
    default:
        return "Unknown state";
    }
}

} // namespace tavrel::removal
