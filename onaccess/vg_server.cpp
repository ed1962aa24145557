/*
 * Turns one event of the on-access daemon into one notification record and delivers it to the scan
 * server. The threat, error and fatal functions each build a record stamped with the current time
 * and the on-access source, then pass it to vg_server_sendmessage, which does the sending and logs
 * a failed socket or connect. Nothing is shared between calls and nothing is returned, so a caller
 * does not learn that a record was lost.
 */
#include "onaccess/vg_server.h"

#include "clients/scanserver/notification_sender.h"
#include "onaccess/vg_log.h"
#include "platform/log/client.h"
#include "platform/paths/paths.h"
#include "platform/plist/utf8.h"

#include <cstring>
#include <string>

namespace tavrel::onaccess {
namespace {

using notification::Source;

// The path field keeps 2047 bytes; a longer path is cut at a character boundary, so that the
// record stays valid UTF-8.
std::string_view fitPath(std::string_view path) {
    // One byte of the field is left for the terminator. If 2046 single-byte characters are
    // followed by a two-byte one, the cut falls after 2046 bytes, not inside the character.
    return path.substr(0, pl::utf8PrefixLength(path, notification::kPathSize - 1));
}

} // namespace

void vg_server_virus(std::string_view path, std::string_view location, std::int32_t engineVirusType,
                     std::string_view name, std::uint32_t flags, std::int32_t actionCode,
                     std::int32_t subtype, std::string_view longName) {
    notification::ThreatReport report;
    report.path = path;
    report.location = location;
    report.name = name;
    report.action = actionCode;
    report.flags = flags;
    // The long name and subtype are passed on for type 7 only. For a type other than 7 and 2 the
    // report keeps its initial threatType.
    if (engineVirusType == 7) {
        report.threatType = notification::kThreatTypeControlledApplication;
        report.longName = longName;
        report.subtype = subtype;
    } else if (engineVirusType == 2) {
        report.threatType = notification::kThreatTypeVirus;
    }
    vg_server_sendmessage(
        notification::makeThreatRecord(report, Source::OnAccess, notification::recordTimeNow()));
}

void vg_server_error(std::string_view path, std::uint32_t engineResult) {
    const std::string_view fitted = fitPath(path);
    // A shorter result means that the path was cut. This is only noted: the record still goes out,
    // with the shortened path.
    if (fitted.size() < path.size()) {
        vg_log_debug("vg_server_error: CFStringGetCString failed");
    }
    const auto reason = notification::scanErrorReasonForEngineResult(engineResult);
    vg_server_sendmessage(notification::makeScanErrorRecord(
        reason.category, fitted, Source::OnAccess, notification::recordTimeNow()));
}

void vg_server_fatal(bool flag) {
    vg_server_sendmessage(notification::makeFatalRecord(flag ? 1 : 0, Source::OnAccess,
                                                        notification::recordTimeNow()));
}

void vg_server_sendmessage(const notification::NotificationRecord& record) {
    // The calling thread waits here until the server closes the connection or the wait runs out.
    const auto result =
        notification::sendRecord(paths::resolve(paths::kNotificationSocketRoot), record,
                                 notification::SendManner::WaitForServerClose);
    // There is no default case, so a status added to SendStatus would pass without a log line
    // until it gets a case here.
    switch (result.status) {
    case notification::SendStatus::Sent:
        return;
    case notification::SendStatus::SocketFailed:
        // Out of descriptors the record is lost, as it is when the scan server is away; the
        // daemon goes on answering checks.
        log::log(nullptr, log::Level::Error,
                 std::string("vg_server_sendmessage() : socket() failed (") +
                     std::strerror(result.errorNumber) + ")");
        return;
    case notification::SendStatus::ConnectFailed:
        log::log(nullptr, log::Level::Error,
                 std::string("vg_server_sendmessage() : connect() failed (") +
                     std::strerror(result.errorNumber) + ")");
        return;
    }
}

} // namespace tavrel::onaccess
