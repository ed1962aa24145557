#include "outside/scankit/scan_configuration.h"

#include "outside/scankit/scan_keys.h"

namespace scankit {

pl::Dictionary QDMScanConfiguration::defaultConfigOptions() {
    return pl::Dictionary{{std::string(QDMScanArchivesKey), true}};
}

std::shared_ptr<QDMScanConfiguration> QDMScanConfiguration::defaultConfiguration() {
    return std::make_shared<QDMScanConfiguration>();
}

bool QDMScanConfiguration::flag(std::string_view key) const {
    const auto found = options_.find(key);
    return found != options_.end() && found->second.boolOr(false);
}

std::int64_t QDMScanConfiguration::scanType() const {
    const auto found = options_.find(QDMScanType);
    return found == options_.end() ? QDMScanTypeOnDemand
                                   : found->second.integerOr(QDMScanTypeOnDemand);
}

bool QDMScanConfiguration::scanArchives() const {
    return flag(QDMScanArchivesKey);
}

bool QDMScanConfiguration::scanControlledApplications() const {
    return flag(QDMScanControlledApplicationsKey);
}

bool QDMScanConfiguration::autoDisinfect() const {
    return flag(QDMScanAutoDisinfectKey);
}

bool QDMScanConfiguration::handlesInfectedFiles() const {
    return flag(QDMScanInfectedFileKey);
}

std::uint32_t QDMScanConfiguration::infectedFileAction() const {
    const auto found = options_.find(QDMScanInfectedFileActionKey);
    if (found == options_.end()) {
        return QDMScanInfectedFileActionMove;
    }
    return found->second.integerOr(QDMScanInfectedFileActionMove) == QDMScanInfectedFileActionDelete
               ? QDMScanInfectedFileActionDelete
               : QDMScanInfectedFileActionMove;
}

std::string QDMScanConfiguration::infectedFolder() const {
    const auto found = options_.find(QDMScanInfectedFolderKey);
    return found == options_.end() ? std::string() : found->second.stringOr("");
}

} // namespace scankit
