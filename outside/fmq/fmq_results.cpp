// The texts of the library's results, shared by the stand-in and its test double.
#include "outside/fmq/updater_wrapper.h"

namespace tavrel::fmq {

std::string fmq_result_text(int result) {
    switch (result) {
    case kFMQSuccess:
        return "Success";
    case kFMQUpdateAvailable:
        return "Update available";
    case kFMQUpToDate:
        return "No update available";
    case kFMQNotImplemented:
        return "Operation not supported by this library";
    default:
        return "Unknown error " + std::to_string(result);
    }
}

void UpdaterWrapper::cancel(UpdaterWrapper& wrapper) {
    wrapper.cancelOperation();
}

} // namespace tavrel::fmq
