// A system-log message record: its level and an ordered set of string keys, as the suite's code
// builds them ("UID", "GID", "Level", "Facility", "Message", "Sender", ...), and the resolved
// form in which a client hands a record to the transport or to a test's capture sink.
// Not for: opening clients or delivery (client.h), the wire format (datagram.h).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::log {

// The eight syslog severities, numbered as the system log numbers them.
enum class Level : int {
    Emergency = 0,
    Alert = 1,
    Critical = 2,
    Error = 3,
    Warning = 4,
    Notice = 5,
    Info = 6,
    Debug = 7,
};

// "Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug".
std::string_view levelName(Level level);

// Reads the value of a record's "Level" key: a level name as levelName() spells it or a single
// digit 0 to 7. Anything else is no level.
std::optional<Level> parseLevel(std::string_view text);

// Keys with a meaning of their own; every other key is carried along as data.
namespace keys {
inline constexpr std::string_view Sender = "Sender";
inline constexpr std::string_view Facility = "Facility";
inline constexpr std::string_view Level = "Level";
inline constexpr std::string_view Message = "Message";
inline constexpr std::string_view UID = "UID";
inline constexpr std::string_view GID = "GID";
} // namespace keys

class Record {
  public:
    using Entries = std::vector<std::pair<std::string, std::string>>;

    Record() = default;
    Record(std::initializer_list<std::pair<std::string, std::string>> entries);

    // Replaces the value of an existing key in its place; a new key goes last.
    void set(std::string_view key, std::string_view value);
    // Null when the key is absent. Valid until the record changes.
    const std::string* get(std::string_view key) const;
    const Entries& entries() const { return entries_; }

    bool operator==(const Record&) const = default;

  private:
    Entries entries_;
};

// One record as a client delivers it: the sender identity and facility already chosen (the
// record's "Sender" and "Facility" keys, else the client's), the level read from "Level"
// (Notice when absent or unreadable), and the record itself exactly as the caller built it.
struct Entry {
    std::string identity;
    std::string facility;
    Level level = Level::Notice;
    std::string message;
    Record keys;

    bool operator==(const Entry&) const = default;
};

} // namespace tavrel::log
