// Internal to the on-access extension: its state (control entries, lists, exclusions, path
// rules, options, listener) and the procedures its two halves share. The control channel
// (kvq_control.cpp) serves the daemon's connections and commands; the check (kvq_check.cpp)
// holds accesses and hands them to an entry.
//
// Control entry states: FREE (on kctl_free, idle) -> USED in setup (a check prepares the scan
// request) -> USED waiting (request queued, checker asleep) -> finished (back on kctl_free
// when no waiter remains). After an abort or a time-out an entry stays USED without a checker
// until the daemon's COMPLETE recycles it. A disconnected entry is off both lists for good and
// is freed by whoever is last to use it.
// Not for: the daemon (kvq_wire.h is the shared part).
#pragma once

#include "kext/onaccess/kvq.h"
#include "kext/onaccess/kvq_wire.h"
#include "platform/kernel/kernel.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tavrel::kvq {

// One sleep for the daemon's verdict, for another check of the same file, or for a free entry.
inline constexpr std::chrono::seconds KVQ_WAIT_TIMEOUT{600};
inline constexpr std::chrono::milliseconds KVQ_DEACTIVATION_PAUSE{10};
inline constexpr int KVQ_DEACTIVATION_PAUSES = 1000;
inline constexpr std::uint32_t KVQ_CONTROL_BUFFER_SIZE = 8192;
// The sample sits behind the path in the message area.
inline constexpr std::size_t KVQ_PATH_OFFSET = KVQ_MESSAGE_HEADER_SIZE;
inline constexpr std::size_t KVQ_SAMPLE_OFFSET = KVQ_PATH_OFFSET + KVQ_PATH_SIZE;
static_assert(KVQ_SAMPLE_OFFSET + KVQ_SAMPLE_SIZE <= KVQ_MESSAGE_AREA_SIZE);
static_assert(KVQ_SCAN_REQUEST_MAX_SIZE <= KVQ_MESSAGE_AREA_SIZE);

inline constexpr std::uint8_t KCTL_DISCONNECTED = 1u << 0;
inline constexpr std::uint8_t KCTL_VFSBUSY = 1u << 1; // the extension does file I/O for it
inline constexpr std::uint8_t KCTL_SETUP = 1u << 2;   // its check prepares the scan request

enum class kctl_list { none, free_list, used_list };

// One per daemon connection, from connect until disconnect and its last user.
struct kctl_entry {
    kernel::ControlUnit unit = 0;
    std::uint32_t waiters = 0; // checks asleep on this entry
    std::uint32_t result = KVQ_RESULT_NONE;
    std::shared_ptr<kernel::Vnode> vnode;   // the file being checked; null when idle
    std::optional<kernel::Context> context; // the accessing process; empty when idle
    std::uint8_t flags = 0;
    std::unique_ptr<kernel::IoDescriptor> uio; // the check's read of the sample
    std::uint32_t buffer_size = KVQ_MESSAGE_DATA_SIZE;
    std::uint32_t callback = 0; // code of the last request received
    std::uint32_t count = 0;    // messages received for the current check
    kernel::Pid owner = 0;      // the process that opened the connection
    kctl_list list = kctl_list::none;
    // The scan request, written by the check while the entry is in setup.
    alignas(8) std::array<std::byte, KVQ_MESSAGE_AREA_SIZE> message{};
    // Every request from the daemon and every reply, in turn, and the descriptor of their file
    // reads and writes: apart from the scan request, since a request may arrive while a check
    // prepares one (a late request of the entry's previous check) and must not write into it.
    // Only the connection's own callbacks use them, and those never overlap.
    alignas(8) std::array<std::byte, KVQ_MESSAGE_AREA_SIZE> exchange{};
    std::unique_ptr<kernel::IoDescriptor> exchange_uio;

    std::span<std::byte> exchange_data() {
        return std::span(exchange).subspan(KVQ_MESSAGE_HEADER_SIZE);
    }
    std::span<char> path_area() {
        return {reinterpret_cast<char*>(message.data() + KVQ_PATH_OFFSET), KVQ_PATH_SIZE};
    }
};

struct excl_record {
    kernel::Pid pid;
};

struct path_rule {
    std::string text; // at most KVQ_PATH_SIZE - 1 characters
    std::uint32_t length;
};

struct kvq_extension final : kernel::ControlCallbacks,
                             kernel::SysctlHandler,
                             kernel::VnodeListener {
    explicit kvq_extension(kernel::Kernel& kernel_interface) : kernel(kernel_interface) {}
    ~kvq_extension() override;
    kvq_extension(const kvq_extension&) = delete;
    kvq_extension& operator=(const kvq_extension&) = delete;

    kernel::Kernel& kernel;

    // Made at load.
    std::unique_ptr<kernel::Resource> lock_group;
    std::unique_ptr<kernel::Resource> lock_attributes;
    std::unique_ptr<kernel::Resource> malloc_tag;
    std::unique_ptr<kernel::Mutex> lck;
    std::unique_ptr<kernel::RwLock> rwlck;
    kernel::ControlId control = 0;
    bool control_registered = false;
    bool sysctl_registered = false;

    // Under lck.
    std::list<kctl_entry*> kctl_free;                                 // newest first
    std::list<kctl_entry*> kctl_used;                                 // newest first
    std::map<const kctl_entry*, std::unique_ptr<kctl_entry>> entries; // every entry alive
    std::list<excl_record> excl;
    std::list<path_rule> kctl_exclusions;
    std::uint32_t scan_network = 0; // 1: files on non-local volumes are not scanned

    // Read without lck.
    std::atomic<std::uint32_t> kvq_scan_xattr{0}; // 1: reads of extended attributes only
    std::atomic<bool> unloading{false};
    std::atomic<bool> stopping{false}; // the listener is being withdrawn

    // Under listener_lck.
    kernel::Mutex listener_lck;
    std::unique_ptr<kernel::ScopeListener> listener;

    int connect(const kernel::ControlPeer& peer, void*& unitInfo) override;
    int disconnect(kernel::ControlUnit unit, void* unitInfo) override;
    int send(kernel::ControlUnit unit, void* unitInfo, kernel::Packet&& message) override;
    int setOption(kernel::ControlUnit unit, void* unitInfo, int option,
                  std::span<const std::byte> value) override;
    int getOption(kernel::ControlUnit unit, void* unitInfo, int option, std::span<std::byte> value,
                  std::size_t& length) override;
    int handle(kernel::SysctlRequest& request) override;
    int authorize(const kernel::Credential& credential, std::uint32_t action,
                  const kernel::Context& context,
                  const std::shared_ptr<kernel::Vnode>& vnode) override;
};

// The kernel log.
[[gnu::format(printf, 2, 3)]] void kvq_printf(kvq_extension& s, const char* format, ...);
std::string kvq_pointer(const void* pointer); // as the kernel's %p prints it

// Lists and entries; all with lck held.
void kvq_unlink(kvq_extension& s, kctl_entry* entry);
void kvq_link_head(kvq_extension& s, kctl_entry* entry, kctl_list list);
bool kvq_daemon_connected(const kvq_extension& s);
void kvq_wake_waiters(kvq_extension& s, kctl_entry* entry);      // skipped while in setup
std::uint32_t vigimon_done(kvq_extension& s, kctl_entry* entry); // answers the result
void kvq_entry_free(kvq_extension& s, kctl_entry* entry);
void kvq_dump(kvq_extension& s);
void kvq_set_vfsbusy(kvq_extension& s, kctl_entry* entry, bool busy); // takes lck itself

// Marks the entry as doing file I/O for its daemon while it lives (without lck held), as the
// diagnostic dump shows it.
class kvq_vfs_busy {
  public:
    kvq_vfs_busy(kvq_extension& s, kctl_entry* entry) : s_(s), entry_(entry) {
        kvq_set_vfsbusy(s_, entry_, true);
    }
    ~kvq_vfs_busy() { kvq_set_vfsbusy(s_, entry_, false); }
    kvq_vfs_busy(const kvq_vfs_busy&) = delete;
    kvq_vfs_busy& operator=(const kvq_vfs_busy&) = delete;

  private:
    kvq_extension& s_;
    kctl_entry* entry_;
};

// Control channel (kvq_control.cpp).
int onaccessctl_register(kvq_extension& s);
int onaccessctl_deregister(kvq_extension& s);
int onaccess_connect(kvq_extension& s, const kernel::ControlPeer& peer, void*& unit_info);
int onaccess_disconnect(kvq_extension& s, kctl_entry* entry);
int onaccess_send(kvq_extension& s, kctl_entry* entry, kernel::Packet&& message);
int onaccessctl_sysctl(kvq_extension& s, kernel::SysctlRequest& request);

// Interception (kvq_check.cpp).
int onaccess_activate(kvq_extension& s);
int onaccess_deactivate(kvq_extension& s);
int onaccess_listener(kvq_extension& s, const kernel::Credential& credential, std::uint32_t action,
                      const kernel::Context& context, const std::shared_ptr<kernel::Vnode>& vnode);
std::uint32_t onaccessctl_check(kvq_extension& s, const std::shared_ptr<kernel::Vnode>& vnode,
                                const kernel::Context& context,
                                const kernel::Credential& credential, std::uint32_t action);

} // namespace tavrel::kvq
