// The texts of the library's results, shared by the stand-in and its test double.
#include "outside/fmq/updater_wrapper.h"

namespace tavrel::fmq {

// Takes an int, not the enumeration, so a number outside the known results still gets a text: 9999
// would read "Unknown error 9999" if no result has that value.
std::string fmq_result_text(int result) {
    switch (result) {
    case kFMQSuccess:
        return "Success";
    case kFMQUpdateAvailable:
        return "Update available";
    case kFMQUpToDate:
        return "No update available";
    case kFMQBadConfiguration:
        return "The update library's configuration is incomplete";
    case kFMQConnectionFailed:
        return "The repository could not be reached";
    case kFMQAccessDenied:
        return "The repository refused access";
    case kFMQNoIndex:
        return "The repository has no index for this product";
    case kFMQServerError:
        return "The repository answered with an error";
    case kFMQInvalidIndex:
        return "The repository's index is invalid";
    case kFMQFileMismatch:
        return "A downloaded file does not match the index";
    case kFMQWriteFailed:
        return "The distribution could not be written";
    case kFMQTimedOut:
        return "The repository stopped sending";
    case kFMQCancelled:
        return "Cancelled";
    default:
        return "Unknown error " + std::to_string(result);
    }
}

// Reaches cancelOperation, which VendorUpdater keeps protected, through the base class. There it
// only sets a flag, so this can return while a download is still running and about to notice it.
void UpdaterWrapper::cancel(UpdaterWrapper& wrapper) {
    wrapper.cancelOperation();
}

} // namespace tavrel::fmq
