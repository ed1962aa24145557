/*
 * Runs one job at a time through an adaptor that lives as long as the executor. scanJob swaps in
 * the job's options, hands over its paths one by one, closes the adaptor's scan and then puts
 * options and identifier back, so the next job starts from the defaults. A cancelled job still
 * goes through all these steps and merely skips its remaining files.
 */
#include "scanserver/worker/adhoc_scan_executor.h"

#include "clients/scanserver/scan_server_constants.h"
#include "outside/scankit/scan_keys.h"

namespace tavrel::scanworker {

std::shared_ptr<AdHocScanExecutor> AdHocScanExecutor::create() {
    auto executor = std::make_shared<AdHocScanExecutor>();
    executor->configuration_ = std::make_shared<scankit::QDMScanConfiguration>(
        scankit::QDMScanConfiguration::defaultConfigOptions());
    executor->setConfiguration(executor->configuration_);
    executor->orvexAdaptor_.configureWithExecutorItemPath(executor, "/");
    executor->orvexAdaptor_.setArchiveScanning(true);
    return executor;
}

bool AdHocScanExecutor::scanJob(const pl::Dictionary& job) {
    const auto identifier = job.find(scanclient::kScanIdentifierKey);
    // An absent identifier becomes an empty string, which is still a value, unlike the empty
    // optional between jobs.
    serverIdentifier_ = identifier == job.end() ? std::string() : identifier->second.stringOr("");
    const auto options = job.find(scankit::QDMScanConfigurationOptions);
    const bool replaced = options != job.end() && options->second.isDictionary();
    if (replaced) {
        configuration_->setConfigOptions(*options->second.ifDictionary());
    }
    if (const auto names = job.find(scanclient::kFilenamesKey); names != job.end()) {
        if (const pl::Array* paths = names->second.ifArray()) {
            for (const pl::Value& path : *paths) {
                const std::string* text = path.ifString();
                // Cancellation is tested for each path: with three names and a cancel during the
                // first, the other two are skipped.
                if (text == nullptr || text->empty() || isCancelled()) {
                    continue;
                }
                orvexAdaptor_.scanInfoWithExecutor(scankit::QDMScanItemRecord{*text}, *this);
            }
        }
    }
    orvexAdaptor_.currentScanFinished();
    if (replaced) {
        configuration_->setConfigOptions(scankit::QDMScanConfiguration::defaultConfigOptions());
    }
    serverIdentifier_.reset();
    return !isCancelled();
}

} // namespace tavrel::scanworker
