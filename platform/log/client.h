// Client of the system log: a program identity and facility under which lines and message
// records are written, optionally copied to standard error. Records go as RFC 5424 datagrams to
// the system log socket ("/dev/log"); when nobody listens there, or the socket is full, the
// record is dropped and the caller never waits. Every function may be called from any thread.
// Tests can divert all records to a sink (capture.h) and point the transport at a socket of
// their own.
// Not for: per-thread clients and their reference counts (foundation/logger).
#pragma once

#include "platform/log/record.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::log {

enum class Options {
    None,
    StdErr, // each record is also written to standard error as one line
};

inline constexpr std::string_view kSystemLogSocketPath = "/dev/log";

// Facility of the process default client, and of clients opened without one.
inline constexpr std::string_view kDefaultFacility = "user";

// Identity of the process default client, and of clients opened without one: the short name
// of the running program.
std::string_view programName();

// Opening never fails: the transport is looked for at each record.
class Client {
  public:
    Client(std::string identity, std::string facility, Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One record {"Level": name of level, "Message": text}.
    void log(Level level, std::string_view text) const;
    void send(const Record& record) const;

    const std::string& identity() const { return identity_; }
    const std::string& facility() const { return facility_; }
    Options options() const { return options_; }

  private:
    std::string identity_;
    std::string facility_;
    Options options_;
};

// A null client stands for the process default client: identity programName(), facility
// kDefaultFacility, no copy to standard error.
void log(const Client* client, Level level, std::string_view text);
void send(const Client* client, const Record& record);

// Number of Client objects alive in the process, so that tests can see clients being closed.
std::size_t openClientCount();

// Receives every record instead of the system log socket while installed. Called synchronously
// on the logging thread, one record at a time.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void receive(const Entry& entry) = 0;
};

// Installs a sink (null: back to the socket) and returns the one it replaces. The sink must
// stay alive until it is replaced; a record being delivered is finished before this returns.
Sink* setSinkForTesting(Sink* sink);

// Points the transport at another socket path and returns the previous one. A path too long
// for a socket address sends nothing.
std::string setSocketPathForTesting(std::string_view path);

} // namespace tavrel::log
