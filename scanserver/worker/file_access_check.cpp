/*
 * Filters the names in a request down to those the process can read and sends the result back.
 * performFileAccessCheck copies the request into a new thread, which builds the answer with
 * fileAccessCheckAnswer and sends it. Since each check has its own thread, answers can leave in
 * another order than the requests came, and the echoed identifier ties them together.
 */
#include "scanserver/worker/file_access_check.h"

#include "clients/scanserver/scan_server_constants.h"
#include "platform/log/client.h"

#include <exception>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tavrel::scanworker {

namespace sc = scanclient;

namespace {

bool isReadable(const std::string& path) {
    // The effective identity decides, as it would for an open.
    return !path.empty() && ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

} // namespace

pl::Dictionary fileAccessCheckAnswer(const pl::Dictionary& request) {
    pl::Array accessible;
    // A missing or malformed list still gets an answer, with no names in it; entries that are not
    // text are dropped.
    if (const auto names = request.find(sc::kFilenamesKey); names != request.end()) {
        if (const pl::Array* list = names->second.ifArray()) {
            for (const pl::Value& name : *list) {
                const std::string* path = name.ifString();
                if (path != nullptr && isReadable(*path)) {
                    accessible.emplace_back(*path);
                }
            }
        }
    }
    pl::Dictionary answer{{pl::key(sc::kScanMessageTypeKey), sc::kScanMessageCheckFileAccess},
                          {pl::key(sc::kFilenamesKey), std::move(accessible)}};
    if (const auto identifier = request.find(sc::kScanIdentifierKey); identifier != request.end()) {
        answer[pl::key(sc::kScanIdentifierKey)] = identifier->second;
    }
    return answer;
}

void performFileAccessCheck(const pl::Dictionary& request,
                            std::shared_ptr<scanclient::IPCConnection> connection) {
    if (!connection) {
        return;
    }
    try {
        // The thread owns a copy of the request and a share of the connection, so neither depends
        // on the caller after the detach.
        std::thread([request, connection = std::move(connection)] {
            // An exception that left the thread's function would end the process through
            // std::terminate.
            try {
                connection->sendMessage(fileAccessCheckAnswer(request));
            } catch (const std::exception& failure) {
                log::log(nullptr, log::Level::Error,
                         std::string("ScanChild: file-access answer not sent: ") + failure.what());
            }
        }).detach();
    } catch (const std::system_error& failure) {
        // When no thread can be started the request goes unanswered, and the worker carries on.
        log::log(nullptr, log::Level::Error,
                 std::string("ScanChild: no thread for a file-access check: ") + failure.what());
    }
}

} // namespace tavrel::scanworker
