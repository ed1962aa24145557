#include "uiserver/gw_texts.h"

#include "app/common/text_lookup.h"

#include <array>
#include <cstring>

namespace tavrel::uiserver {
namespace {

using namespace autoupdate;

std::string primary() {
    return app::localizedString("primary");
}
std::string secondary() {
    return app::localizedString("secondary");
}

std::string withUrl(std::string_view format, const std::string& which,
                    const GWStatusRecord& record) {
    return app::localizedFormat(format, which, gwServerURL(record));
}

// States 4 and 9 name the server by its kind; kinds 2 and 5 (the vendor's servers) have no URL.
std::string serverText(const GWStatusRecord& record, std::string_view serverFormat,
                       std::string_view fileServerFormat, std::string_view vendorFormat) {
    switch (record.server.type) {
    case kGWServerPrimaryHttp:
        return withUrl(serverFormat, primary(), record);
    case kGWServerPrimaryShare:
        return withUrl(fileServerFormat, primary(), record);
    case kGWServerPrimaryVendor:
        return app::localizedFormat(vendorFormat, primary());
    case kGWServerSecondaryHttp:
        return withUrl(serverFormat, secondary(), record);
    case kGWServerSecondaryShare:
        return withUrl(fileServerFormat, secondary(), record);
    case kGWServerSecondaryVendor:
        return app::localizedFormat(vendorFormat, secondary());
    default:
        return withUrl(fileServerFormat, primary(), record);
    }
}

template <std::size_t N>
std::string causeFrom(const std::array<std::string_view, N>& causes, std::int32_t word) {
    if (word < 0 || static_cast<std::size_t>(word) >= N) {
        return app::localizedString("Error occured");
    }
    return app::localizedString(causes[static_cast<std::size_t>(word)]);
}

constexpr std::array<std::string_view, 10> kDownloadCauses{
    "Authentication Error", "Proxy Error", "Timeout Error",
    "Connect Error",        "HTTP Error",  "Web CID Error",
    "Download Error",       "Local Error", "URL Error",
    "Proxy Connect Error"};
constexpr std::array<std::string_view, 4> kCopyCauses{"File Error", "Remote Error", "CID Error",
                                                      "Copy Error"};
constexpr std::array<std::string_view, 5> kUpdateCauses{
    "Installer Error", "Verify Error", "Local CID Error", "Install Error", "Update Error"};
constexpr std::array<std::string_view, 3> kCheckCauses{"Wrong Product Error", "Corruption Error",
                                                       "Disk Error"};
constexpr std::array<std::string_view, 4> kMountCauses{"Login Error", "Not Found Error",
                                                       "Mount Error", "Bad URL Error"};

} // namespace

std::string_view gwServerURL(const GWStatusRecord& record) {
    return std::string_view(record.server.url, ::strnlen(record.server.url, kGWTextSize));
}

std::string GWState2String(const GWStatusRecord& record) {
    const std::int32_t type = record.server.type;
    switch (record.state) {
    case kGWStateUpToDate:
        return app::localizedString("Tavrel Anti-Virus is up to date");
    case kGWStateUpdated:
        return app::localizedString("Tavrel Anti-Virus has been updated");
    case kGWStateDownloading:
        return app::localizedFormat("Downloading %1$d of %2$d files",
                                    record.information.download.file,
                                    record.information.download.files);
    case kGWStateCopying:
        return app::localizedFormat("Copying %1$d of %2$d files", record.information.copy.file,
                                    record.information.copy.files);
    case kGWStateChecking:
        return serverText(record, "Checking %1$@ server %2$s\u2026",
                          "Checking %1$@ file server %2$s\u2026", "Checking %@ server\u2026");
    case kGWStateInstalling:
        return app::localizedString("Updating Tavrel Anti-Virus\u2026");
    case kGWStateDownloadError:
        if (type == kGWServerPrimaryVendor || type == kGWServerSecondaryVendor) {
            return app::localizedFormat("Could not contact %@ server",
                                        type == kGWServerPrimaryVendor ? primary() : secondary());
        }
        return withUrl("Could not contact %1$@ server %2$s",
                       type == kGWServerPrimaryHttp ? primary() : secondary(), record);
    case kGWStateCopyError:
        return withUrl("Could not contact %1$@ file server %2$s",
                       type == kGWServerPrimaryShare ? primary() : secondary(), record);
    case kGWStateUpdateError:
        return app::localizedString("Could not update Tavrel Anti-Virus");
    case kGWStateCheckError:
        return serverText(record, "Could not check %1$@ server %2$s",
                          "Could not check %1$@ file server %2$s", "Could not check %@ server");
    case kGWStateMountError:
        return withUrl("Could not contact %1$@ file server %2$s",
                       type == kGWServerSecondaryShare ? secondary() : primary(), record);
    case kGWStateCancelling:
        return app::localizedString("Cancelling update\u2026");
    case kGWStateCancelled:
        return app::localizedString("Update has been cancelled");
    case kGWStateUnknown:
        return app::localizedString("Tavrel AutoUpdate is not running");
    case kGWStateNotConfigured:
        return app::localizedString("Tavrel AutoUpdate is not configured");
    case kGWStateWnpxDownloading:
        return app::localizedString("Downloading\u2026");
    default:
        return std::string();
    }
}

std::string GWCause2String(const GWStatusRecord& record) {
    const std::int32_t word = record.information.word;
    switch (record.state) {
    case kGWStateDownloadError:
        return causeFrom(kDownloadCauses, word);
    case kGWStateCopyError:
        return causeFrom(kCopyCauses, word);
    case kGWStateUpdateError:
        return causeFrom(kUpdateCauses, word);
    case kGWStateCheckError:
        return causeFrom(kCheckCauses, word);
    case kGWStateMountError:
        return causeFrom(kMountCauses, word);
    default:
        return app::localizedString("Error occured");
    }
}

} // namespace tavrel::uiserver
