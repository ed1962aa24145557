/*
 * Turns an update status record into the sentence and the short cause shown to the user.
 * GWState2String picks the sentence by the record's state; the states that concern a server also
 * look at the server's type, and serverText does so for the two checking states. For a cause,
 * gwCauseKey goes from state and information word to an English key, and GWCause2String looks that
 * key up. Nothing is kept between calls. The English literals double as lookup keys, so rewording
 * one here also changes what is looked up.
 */
#include "uiserver/gw_texts.h"

#include "clients/autoupdate/update_errors.h"
#include "desktop/common/text_lookup.h"

#include <cstring>

namespace tavrel::uiserver {
namespace {

using namespace autoupdate;

// The word is translated on its own, before it is put into a sentence. It is looked up at each
// call rather than kept in a static, so it is not read before the language table is set.
std::string primary() {
    return app::localizedString("primary");
}
std::string secondary() {
    return app::localizedString("secondary");
}

// `format` must take two strings: first the translated server word, then the URL. The placeholders
// are numbered, so a translation may name them in another order.
std::string withUrl(std::string_view format, const std::string& which,
                    const GWStatusRecord& record) {
    return app::localizedFormat(format, which, gwServerURL(record));
}

// States 4 and 9 name the server by its kind; kinds 2 and 5 (the vendor's servers) have no URL.
std::string serverText(const GWStatusRecord& record, std::string_view serverFormat,
                       std::string_view fileServerFormat, std::string_view vendorFormat) {
    // The type decides two things at once: which word is filled in and which of the three formats
    // is used. While checking, kGWServerSecondaryShare gives "Checking secondary file server",
    // then the URL.
    switch (record.server.type) {
    case kGWServerPrimaryHttp:
        return withUrl(serverFormat, primary(), record);
    case kGWServerPrimaryShare:
        return withUrl(fileServerFormat, primary(), record);
    case kGWServerPrimaryVendor:
        // A vendor format has a single placeholder, so only the word is passed.
        return app::localizedFormat(vendorFormat, primary());
    case kGWServerSecondaryHttp:
        return withUrl(serverFormat, secondary(), record);
    case kGWServerSecondaryShare:
        return withUrl(fileServerFormat, secondary(), record);
    case kGWServerSecondaryVendor:
        return app::localizedFormat(vendorFormat, secondary());
    // A type outside the six kinds still yields a text, worded as for the primary file server and
    // with whatever URL the record holds.
    default:
        return withUrl(fileServerFormat, primary(), record);
    }
}

// There is no default case, so a compiler can warn when an enumerator is added without a key. The
// empty view after the switch is reached only by a value that has no case. The other causeKey
// overloads are built the same way.
std::string_view causeKey(GWDownloadError word) {
    switch (word) {
    case GWDownloadError::AccessDenied:
        return "Authentication Error";
    case GWDownloadError::ProxyAuthenticationRequired:
        return "Proxy Error";
    case GWDownloadError::TimedOut:
        return "Timeout Error";
    case GWDownloadError::ServerNotFound:
        return "Connect Error";
    case GWDownloadError::ServerNotAvailable:
        return "HTTP Error";
    case GWDownloadError::ServerFileInvalid:
        return "Web CID Error";
    case GWDownloadError::ServerError:
        // The server's failure, as the update log and TavrelUpdate name it.
        return "Server Error";
    case GWDownloadError::Unexpected:
        return "Local Error";
    case GWDownloadError::URLInvalid:
        return "URL Error";
    case GWDownloadError::ProxyNotAvailable:
        return "Proxy Connect Error";
    }
    return {};
}

// The same enumerator name can have another key here than for downloads: ServerFileInvalid is "CID
// Error" when copying but "Web CID Error" when downloading. The tables therefore cannot be merged
// by name.
std::string_view causeKey(GWCopyError word) {
    switch (word) {
    case GWCopyError::ServerNotAvailable:
        return "File Error";
    case GWCopyError::ServerError:
        return "Remote Error";
    case GWCopyError::ServerFileInvalid:
        return "CID Error";
    case GWCopyError::Unexpected:
        return "Copy Error";
    }
    return {};
}

// HelperFailed and ResumedHelperFailed have keys that differ by two letters, "Installer Error" and
// "Install Error". They are separate entries, so take care not to swap or join them.
std::string_view causeKey(GWUpdateError word) {
    switch (word) {
    case GWUpdateError::HelperFailed:
        return "Installer Error";
    case GWUpdateError::VerificationFailed:
        return "Verify Error";
    case GWUpdateError::CatalogueCacheFailed:
        return "Local CID Error";
    case GWUpdateError::ResumedHelperFailed:
        return "Install Error";
    case GWUpdateError::PermissionsFailed:
        return "Update Error";
    case GWUpdateError::DataNotLoadable:
        return "Virus Data Error";
    }
    return {};
}

std::string_view causeKey(GWCheckError word) {
    switch (word) {
    case GWCheckError::WrongProduct:
        return "Wrong Product Error";
    case GWCheckError::CatalogueCorrupt:
        return "Corruption Error";
    case GWCheckError::LocalFile:
        return "Disk Error";
    }
    return {};
}

std::string_view causeKey(GWMountError word) {
    switch (word) {
    case GWMountError::InvalidCredentials:
        return "Login Error";
    case GWMountError::ShareNotFound:
        return "Not Found Error";
    case GWMountError::VolumeNotUsable:
        return "Mount Error";
    case GWMountError::BadURL:
        return "Bad URL Error";
    }
    return {};
}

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
        // Which part of `information` counts depends on the state: `download` here, `copy` in the
        // next case, `word` for the causes. With file 3 of files 12 this reads "Downloading 3 of
        // 12 files".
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
        // Vendor types are handled first because they have no URL to fill into the second
        // placeholder of the general text.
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
        // Only the secondary share is called secondary here; any other type reads as primary, as
        // in serverText's default. The download and copy errors above fall back to secondary
        // instead.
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
    // A state without a sentence, such as kGWStateStopped, gives an empty string, so callers must
    // be able to show one.
    default:
        return std::string();
    }
}

std::optional<std::string_view> gwCauseKey(std::int32_t state, std::int32_t word) {
    // gw_error_text hands the lambda the word as a value of the state's own enumeration, and
    // overload resolution then picks the table. Each enumeration it can pass needs a causeKey
    // overload, or this does not compile. The keys are literals, so the returned view stays valid.
    return gw_error_text(state, word, [](auto known) { return causeKey(known); });
}

std::string GWCause2String(const GWStatusRecord& record) {
    // The general key replaces a missing cause before the lookup, so it goes through the language
    // table like the others.
    return app::localizedString(
        gwCauseKey(record.state, record.information.word).value_or("Error occured"));
}

} // namespace tavrel::uiserver
