// tavrel-notification-receiver: STAND-IN for the scan server's notification sockets (see
// notification_receiver.h), for the demo and for trying senders by hand. Listens under the root
// prefix until SIGINT or SIGTERM and prints each record it receives as one line on standard
// output. Texts are printed with control characters escaped, so a record cannot forge lines.
#include "clients/scanserver/standin/notification_receiver.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <string>

namespace {

using namespace tavrel::notification;

std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string describe(const ReceivedRecord& received) {
    const DecodedRecord& r = received.record;
    std::string line = received.socket == ReceivingSocket::RootOnly ? "ipcs" : "ipc";
    line += " uid " + std::to_string(received.peerUid);
    line += " type " + std::to_string(r.record.type);
    line += " source " + std::to_string(r.record.source);
    line += " time " + std::to_string(r.record.time) + ":";
    switch (r.type()) {
    case RecordType::OnAccessThreat:
        line += " action " + std::to_string(r.record.body.threat.action) + " threatType " +
                std::to_string(r.record.body.threat.threatType) + " name \"" +
                printable(r.threatName()) + "\" path \"" + printable(r.threatFilePath()) +
                "\" location \"" + printable(r.threatLocation()) + "\"";
        break;
    case RecordType::ScanError:
    case RecordType::FatalError:
        line += " code " + std::to_string(r.record.body.error.code) + " path \"" +
                printable(r.errorPath()) + "\"";
        break;
    case RecordType::LogText:
        line += " " + printable(r.logSourceId()) + " \"" + printable(r.logText()) + "\"";
        break;
    default:
        break;
    }
    return line;
}

} // namespace

int main() {
    // Blocked before the receiver's thread starts, so that only sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        std::mutex printing;
        NotificationReceiverStandIn::Options options;
        options.keptRecords = 0;
        options.onRecord = [&](const ReceivedRecord& received) {
            std::lock_guard lock(printing);
            std::printf("%s\n", describe(received).c_str());
            std::fflush(stdout);
        };
        NotificationReceiverStandIn receiver(std::move(options));
        std::printf("notification receiver (stand-in) listening\n");
        std::fflush(stdout);
        int received = 0;
        sigwait(&stopSignals, &received);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tavrel-notification-receiver: %s\n", error.what());
        return 1;
    }
    return 0;
}
