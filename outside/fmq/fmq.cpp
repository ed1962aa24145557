// The stand-in of the outside update library: it accepts any configuration and answers every
// check and download with kFMQNotImplemented, so that a vendor server fails cleanly (and the
// secondary server is tried) until a vendor repository can be served.
#include "outside/fmq/updater_wrapper.h"

namespace tavrel::fmq {
namespace {

class NotImplementedUpdater final : public UpdaterWrapper {
  public:
    void progressUser(void* /*user*/) override {}
    void callback(ProgressCallback /*callback*/) override {}
    int updateAvailable() override { return kFMQNotImplemented; }
    int downloadUpdate() override { return kFMQNotImplemented; }
    std::string stringFromResult(int result) override { return fmq_result_text(result); }
    std::string getErrorDetails() override { return {}; }

  protected:
    void cancelOperation() override {}
};

} // namespace

std::unique_ptr<UpdaterWrapper>
UpdaterWrapper::initWithConfiguration(const pl::Dictionary& /*configuration*/) {
    return std::make_unique<NotImplementedUpdater>();
}

} // namespace tavrel::fmq
