// The vendor servers' road through the outside update library: the library's configuration, its
// check and download with the progress of each downloaded file, the comparison of the downloaded
// distribution with the catalogue cache, and the hand-over to the installation.
//
// Not for: the server-information file and the choice of the repository (gw_update_sync), the
// installation itself.
// Threads: the worker thread; the library calls back on it.
#pragma once

#include "clients/autoupdate/update_message.h"
#include "outside/fmq/updater_wrapper.h"
#include "platform/plist/value.h"

#include <cstdint>
#include <string>
#include <utility>

namespace tavrel::autoupdate {

inline constexpr const char* kGWWarehouse = "/Library/Caches/com.tavrel.dzr/warehouse";
inline constexpr const char* kGWDistributionFolder = "/Library/Caches/com.tavrel.dzr/warehouse/CID";
inline constexpr const char* kGWDefaultProductID = "E2C95A07-61B8-4D3F-A7E2-0B94C6F81D25";

// Answers of wnpx_update.
inline constexpr int kWnpxInstalled = 0;
inline constexpr int kWnpxStopped = 1;
inline constexpr int kWnpxCheckFailed = 11;
inline constexpr int kWnpxDownloadFailed = 12;
inline constexpr int kWnpxInstallFailed = 13;
inline constexpr int kWnpxUpToDate = 17;

// The library's configuration for a repository URL (resolved folders under the root prefix).
pl::Dictionary wnpx_configuration(const std::string& repositoryURL, const pl::Dictionary* proxy,
                                  const std::pair<std::string, std::string>& credentials);

int wnpx_update(const std::string& repositoryURL, GWStatusRecord& record,
                const pl::Dictionary* proxy, const std::pair<std::string, std::string>& credentials,
                bool moreToCome, std::uint8_t* stop);

int downloadProgressCallback(fmq::UpdaterWrapper* wrapper, void* record, const char* event,
                             std::uint64_t bytes);
void wnpx_cancel(fmq::UpdaterWrapper* wrapper);

// Mode 0755 on every item below the catalogue cache; 0, or 1 at the first that refuses.
int setPermissions();

class SoftwareUpdater {
  public:
    std::string cacheDirectory() const;
    void setCacheDirectory(std::string folder) { cacheDirectory_ = std::move(folder); }
    std::string downloadDirectory() const;
    void setDownloadDirectory(std::string folder) { downloadDirectory_ = std::move(folder); }

    // Whether the download differs from the cache: their manifests by MAC and size, then the
    // two trees.
    bool requiresUpdate() const;

  private:
    std::string cacheDirectory_;
    std::string downloadDirectory_;
};

} // namespace tavrel::autoupdate
