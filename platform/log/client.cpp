#include "platform/log/client.h"

#include "platform/log/datagram.h"
#include "platform/posix/write_all.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace tavrel::log {
namespace {

// Process-wide delivery state. It is never destroyed (trivially destructible, constant
// initialised) so that threads and static destructors may still log while the process exits.
struct Transport {
    std::mutex mutex; // guards every field below
    Sink* sink = nullptr;
    sockaddr_un address{AF_UNIX, "/dev/log"};
    bool addressUsable = true;
    // One unbound datagram socket serves every client; created at the first record and kept
    // for the life of the process.
    int socket = -1;
    char hostname[kHostnameMaxLength + 1] = {};
    bool hostnameKnown = false;
};

constinit Transport transport;
static_assert(std::is_trivially_destructible_v<Transport>);

constinit std::atomic<std::size_t> liveClients{0};

// A destination copied out of the transport so that the send runs without the lock.
struct Destination {
    int socket = -1;
    sockaddr_un address{};
    std::string hostname;
};

// Called with transport.mutex held.
void prepareTransport() {
    if (transport.socket < 0) {
        transport.socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (!transport.hostnameKnown) {
        if (::gethostname(transport.hostname, sizeof transport.hostname - 1) != 0) {
            transport.hostname[0] = '\0';
        }
        transport.hostname[sizeof transport.hostname - 1] = '\0';
        transport.hostnameKnown = true;
    }
}

void sendDatagram(const Destination& destination, const Entry& entry) {
    const DatagramHeader header{std::chrono::system_clock::now(), destination.hostname,
                                static_cast<long>(::getpid())};
    const std::string datagram = formatDatagram(entry, header);
    // Nobody to tell about a failure: a missing or full system log loses the record, exactly
    // as the system log itself would, and the caller never waits for a slow reader.
    ssize_t sent;
    do {
        sent = ::sendto(
            destination.socket, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
            reinterpret_cast<const sockaddr*>(&destination.address), sizeof destination.address);
    } while (sent < 0 && errno == EINTR);
}

// "identity[pid] <Level>: line" for each line of the message (a final line break ends the last
// line, it does not start another), so that a multi-line text reads as it was written while no
// line on the terminal can pass for another sender's: each starts with this record's prefix.
void copyToStandardError(const Entry& entry) {
    const std::string prefix = neutralizeControlCharacters(entry.identity) + '[' +
                               std::to_string(::getpid()) + "] <" +
                               std::string(levelName(entry.level)) + ">: ";
    std::string_view message = entry.message;
    while (message.ends_with('\n')) {
        message.remove_suffix(1);
    }
    std::string lines;
    do {
        const std::size_t end = message.find('\n');
        lines += prefix;
        lines += neutralizeControlCharacters(message.substr(0, end));
        lines += '\n';
        message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
    } while (!message.empty());
    // Standard error closed or broken: the copy is lost, the record is not.
    static_cast<void>(writeAll(STDERR_FILENO, lines));
}

void deliver(const Entry& entry, Options options) {
    if (options == Options::StdErr) {
        copyToStandardError(entry);
    }
    Destination destination;
    {
        std::lock_guard lock(transport.mutex);
        if (transport.sink != nullptr) {
            transport.sink->receive(entry);
            return;
        }
        if (!transport.addressUsable) {
            return;
        }
        prepareTransport();
        if (transport.socket < 0) {
            return;
        }
        destination.socket = transport.socket;
        destination.address = transport.address;
        destination.hostname = transport.hostname;
    }
    sendDatagram(destination, entry);
}

Entry resolve(std::string_view identity, std::string_view facility, const Record& record) {
    Entry entry;
    const std::string* sender = record.get(keys::Sender);
    entry.identity = sender != nullptr ? *sender : std::string(identity);
    const std::string* recordFacility = record.get(keys::Facility);
    entry.facility = recordFacility != nullptr ? *recordFacility : std::string(facility);
    const std::string* level = record.get(keys::Level);
    entry.level = level != nullptr ? parseLevel(*level).value_or(Level::Notice) : Level::Notice;
    const std::string* message = record.get(keys::Message);
    entry.message = message != nullptr ? *message : std::string();
    entry.keys = record;
    return entry;
}

Record lineRecord(Level level, std::string_view text) {
    Record record;
    record.set(keys::Level, levelName(level));
    record.set(keys::Message, text);
    return record;
}

} // namespace

std::string_view programName() {
    return program_invocation_short_name;
}

Client::Client(std::string identity, std::string facility, Options options)
    : identity_(std::move(identity)), facility_(std::move(facility)), options_(options) {
    liveClients.fetch_add(1, std::memory_order_relaxed);
}

Client::~Client() {
    liveClients.fetch_sub(1, std::memory_order_relaxed);
}

void Client::log(Level level, std::string_view text) const {
    send(lineRecord(level, text));
}

void Client::send(const Record& record) const {
    deliver(resolve(identity_, facility_, record), options_);
}

void log(const Client* client, Level level, std::string_view text) {
    send(client, lineRecord(level, text));
}

void send(const Client* client, const Record& record) {
    if (client != nullptr) {
        client->send(record);
        return;
    }
    deliver(resolve(programName(), kDefaultFacility, record), Options::None);
}

std::size_t openClientCount() {
    return liveClients.load(std::memory_order_relaxed);
}

Sink* setSinkForTesting(Sink* sink) {
    std::lock_guard lock(transport.mutex);
    return std::exchange(transport.sink, sink);
}

std::string setSocketPathForTesting(std::string_view path) {
    std::lock_guard lock(transport.mutex);
    std::string previous = transport.addressUsable ? transport.address.sun_path : "";
    transport.address = sockaddr_un{};
    transport.address.sun_family = AF_UNIX;
    transport.addressUsable = path.size() < sizeof transport.address.sun_path;
    if (transport.addressUsable) {
        std::memcpy(transport.address.sun_path, path.data(), path.size());
    }
    return previous;
}

} // namespace tavrel::log
