// What a worker hands the event dispatcher about one checked file: the on-access event (a
// detection with its threat descriptors, or a scan error with the engine's result code).
// Not for: how events travel (vg_notify.h).
// Threads: built on a worker thread, owned by the dispatcher on the main thread from the post
// on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tavrel::onaccess {

// One threat found in a file. A list of them (through `next`) belongs to one detection.
struct vg_threat_descriptor {
    std::string location;     // where the threat sits inside the file; empty for the file itself
    std::string name;         // the engine's threat name
    std::int32_t type = 0;    // the engine's virus type: 2 virus, 7 controlled application
    std::int32_t subtype = 0; // controlled applications only
    std::string longName;     // controlled applications only; empty for none
    // 0: fileAction tells what was done; 1 disinfected; 2 disinfection failed; 3 disinfection
    // not available.
    std::uint32_t action = 0;
    // With action 0: 0 access denied, 1 moved to the infected-files folder, 2 copied there,
    // 3 deleted, 4 move failed, 5 copy failed, 6 delete failed.
    std::uint32_t fileAction = 0;
    std::uint32_t flags = 0; // the notification record's threat flags
    std::unique_ptr<vg_threat_descriptor> next;
};

enum class vg_event_kind : std::uint32_t { Detection = 0, ScanError = 1 };

inline constexpr std::size_t kEventPathSize = 1024;

struct vg_event {
    std::uint32_t kind = 0;         // a vg_event_kind; other values are ignored by the dispatcher
    char path[kEventPathSize] = {}; // NUL-terminated, at most 1023 bytes
    std::uint32_t engineResult = 0; // scan errors
    std::unique_ptr<vg_threat_descriptor> threats; // detections
};

} // namespace tavrel::onaccess
