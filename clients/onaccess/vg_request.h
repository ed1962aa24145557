// The on-access daemon's control protocol on its two sockets, "/var/run/com.tavrel.kvq.vg.ipcs"
// (root only) and "/var/run/com.tavrel.kvq.vg.ipc" (any user): the 12-byte request a client
// writes, the command words, and the replies the daemon writes back. Native byte order
// (little-endian on every supported machine), no padding; the sizes are checked below.
//
// Shared by the daemon, which serves these sockets, and by its clients (the scan server's
// settings poke, the desktop programs' status and monitor views).
// Not for: how the daemon acts on a command, or the kernel extension's configuration records.
// Threads: plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::onaccess {

enum class VigimonCommand : std::uint32_t {
    Enable = 0,  // root-only socket
    Disable = 1, // root-only socket
    Restart = 2, // root-only socket
    Reload = 3,  // root-only socket: re-read the settings and configure the extension again
    Probe = 4,   // answered 0 on the root-only socket and 1 on the other
    Status = 5,  // long poll of the daemon state
    Monitor = 6, // long poll of the monitor view
    // 7 is no command: the connection is closed without a reply.
    IgnoreProcess = 8,
    NoticeProcess = 9,
    Register = 10, // reload notifications on this connection
};

struct VigimonRequest {
    std::uint32_t command;  // a VigimonCommand
    std::uint32_t argument; // Status/Monitor: the state last seen; Ignore/Notice: a process id
    std::uint32_t flag;     // Monitor: non-zero asks for an answer at once
};
static_assert(sizeof(VigimonRequest) == 12);
static_assert(offsetof(VigimonRequest, command) == 0);
static_assert(offsetof(VigimonRequest, argument) == 4);
static_assert(offsetof(VigimonRequest, flag) == 8);

// Answer of commands 0 to 4, 8 and 9.
enum class VigimonCommandReply : std::uint32_t { Done = 0, RefusedOrFailed = 1 };
inline constexpr std::size_t kVigimonCommandReplySize = 4;

// Daemon states, as the status and monitor replies carry them.
enum class VigimonState : std::uint32_t { Enabled = 0, Disabled = 1, Stopping = 2 };

struct VigimonStatusReply {
    std::uint32_t state;
};
static_assert(sizeof(VigimonStatusReply) == 4);

inline constexpr std::size_t kVigimonMonitorTextSize = 1024;

// What changed last, in VigimonMonitorReply::kind.
inline constexpr std::uint32_t kVigimonKindThreat = 2;
inline constexpr std::uint32_t kVigimonKindError = 3;
inline constexpr std::uint32_t kVigimonKindNone = 4;

struct VigimonMonitorReply {
    std::uint32_t state;
    std::uint32_t reserved; // always 0
    std::uint32_t itemsScanned;
    std::uint32_t threats;
    std::uint32_t errors;
    char currentItem[kVigimonMonitorTextSize]; // always empty
    char lastThreat[kVigimonMonitorTextSize];
    char lastError[kVigimonMonitorTextSize];
    char filter[kVigimonMonitorTextSize]; // always empty
    std::uint32_t kind;
};
static_assert(sizeof(VigimonMonitorReply) == 4120);
static_assert(offsetof(VigimonMonitorReply, currentItem) == 20);
static_assert(offsetof(VigimonMonitorReply, lastThreat) == 1044);
static_assert(offsetof(VigimonMonitorReply, lastError) == 2068);
static_assert(offsetof(VigimonMonitorReply, filter) == 3092);
static_assert(offsetof(VigimonMonitorReply, kind) == 4116);

// Sent to each registered connection after a reload: one word, 0.
struct VigimonReloadNotification {
    std::uint32_t zero;
};
static_assert(sizeof(VigimonReloadNotification) == 4);

} // namespace tavrel::onaccess
