// The web extension's socket filter: a global filter on IPv4 TCP sockets that keeps a record of
// every socket a listed browser or download program of an ordinary user makes, and at connect
// saves the destination in the record and rewrites it to 127.0.0.1 and the proxy's redirect
// port, unless redirection is off (port 0) or the destination lies in a trusted subnet. The
// web-protection daemon's proxy then fetches the record by the browser socket's local port.
//
// Threads: callbacks on any thread of any process; the user client's calls on the daemon's
// threads. One reader-writer lock guards the socket set, the trusted set and every record;
// the redirect port and the registration flags are atomics.
// Records stay allocated from attach to detach (or until the filter is unregistered), even
// after a trusted connect takes them out of the socket set, so that a socket's cookie never
// names another socket's record.
// Not for: the service and user client that own and configure it (netsift_service.h).
#pragma once

#include "kext/websocketfilter/socket_info.h"
#include "platform/kernel/kernel.h"

#include <atomic>
#include <list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tavrel::hkb {

// 'hkb4', first character most significant.
inline constexpr kernel::SocketFilterHandle kHkbFilterHandle = 0x686b6234;
inline constexpr std::string_view kHkbFilterName = "com.tavrel.nke.hkb";
// The attach refusal for sockets that are not filtered.
inline constexpr int kNotFiltered = 103;

// Whether `name` (its first 1024 bytes) is a listed browser or download program, case ignored,
// or empty: a program whose process could not be found, which may as well be one of them.
bool isFilteredProcessName(std::string_view name);

class com_tavrel_tervola_nke_SocketFilter final : public kernel::SocketFilterCallbacks {
  public:
    // Null when the kernel cannot make its lock.
    static std::unique_ptr<com_tavrel_tervola_nke_SocketFilter> create(kernel::Kernel& kernel);
    explicit com_tavrel_tervola_nke_SocketFilter(kernel::Kernel& kernel,
                                                 std::unique_ptr<kernel::RwLock> lock);

    int start();
    int stop();
    void setRedirectPort(std::uint16_t port);
    std::uint16_t redirectPort() const { return redirectPort_; }
    void setTrustedIPAddresses(std::vector<trusted_subnet_entry> entries);
    // Copies into `record` the first record whose local port is `address`'s port; false (and
    // `record` untouched) when there is none.
    bool copySocketInfoForAddress(std::span<const std::byte> address, socket_info& record) const;

    bool registered() const { return registered_; }
    bool unregisterComplete() const { return unregisterComplete_; }

    // SocketFilterCallbacks.
    void unregistered(kernel::SocketFilterHandle handle) override;
    int attach(void*& cookie, kernel::Socket& socket,
               const kernel::SocketProcess& process) override;
    void detach(void* cookie, kernel::Socket& socket) override;
    void notify(void* cookie, kernel::Socket& socket, kernel::SocketEvent event) override;
    int getPeerName(void* cookie, kernel::Socket& socket, kernel::SocketAddress& address) override;
    int connectOut(void* cookie, kernel::Socket& socket, kernel::SocketAddress& to) override;

  private:
    struct Record {
        socket_info info;
        bool inSocketSet = true;
    };

    // Under the lock (either mode).
    Record* findInSet(void* cookie);
    void announceRedirection(); // takes the lock shared

    kernel::Kernel& kernel_;
    std::atomic<std::uint16_t> redirectPort_{0};
    std::atomic<bool> registered_{false};
    std::atomic<bool> unregisterComplete_{false};
    std::atomic<bool> unregisterRequested_{false};

    std::unique_ptr<kernel::RwLock> lock_; // guards everything below
    std::list<Record> records_;            // in attach order; the socket set is those inSocketSet
    std::vector<trusted_subnet_entry> trusted_;
};

} // namespace tavrel::hkb
