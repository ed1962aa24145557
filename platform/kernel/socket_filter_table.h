// The kernel's side of socket filters, with no host mechanism: the registered filters, and the
// sockets they attached to, whose life a host (or a test, through FilteredSocket) drives:
// created by a process, bound, connecting out, closed. Each step runs the callbacks of every
// filter attached to the socket, as the kernel would.
//
//     auto socket = table.createSocket(PF_INET_KERNEL, SOCK_STREAM_KERNEL, IPPROTO_TCP_KERNEL,
//                                      {"curl", 4242, 501});
//     socket->bind(SocketAddress::ipv4(htonl(INADDR_LOOPBACK), htons(50123)));
//     SocketAddress to = SocketAddress::ipv4(...);
//     socket->connect(to); // `to` as the filters left it
//     socket->close();
//
// Threads: any; callbacks run on the calling thread, never under the table's own lock. A filter
// being unregistered starts no new callback, and its `unregistered` runs on the thread whose
// callback returned last (or on the unregistering thread when none was running), unless the
// test holds the reports back.
// Not for: how a host learns of its sockets.
#pragma once

#include "platform/kernel/socket_filter.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrel::kernel {

class SocketFilterTable;

class FilteredSocket final : public Socket {
  public:
    int localAddress(SocketAddress& address) const override;

    // The socket bound to `local` (notify: bound).
    void bind(const SocketAddress& local);
    // connect(2): every attached filter's connect-out, which may rewrite `to`; the first
    // refusal is the answer.
    int connect(SocketAddress& to);
    // close(2): every attached filter's detach; nothing reaches the filters afterwards.
    void close();
    bool attachedTo(SocketFilterHandle handle) const;

    struct Attachment;
    FilteredSocket(SocketFilterTable& table, std::vector<Attachment> attachments);
    ~FilteredSocket() override;

  private:
    friend class SocketFilterTable;
    SocketFilterTable& table_;
    mutable std::mutex mutex_; // guards everything below
    std::vector<Attachment> attachments_;
    std::optional<SocketAddress> local_;
    bool closed_ = false;
};

class SocketFilterTable {
  public:
    SocketFilterTable() = default;
    SocketFilterTable(const SocketFilterTable&) = delete;
    SocketFilterTable& operator=(const SocketFilterTable&) = delete;

    // sflt_register: EEXIST for a handle already registered, EINVAL without a name.
    int registerFilter(const SocketFilterRegistration& registration,
                       SocketFilterCallbacks& callbacks);
    // sflt_unregister: ENOENT for an unknown handle; `unregistered` follows once no callback
    // of the filter runs.
    int unregisterFilter(SocketFilterHandle handle);
    bool registered(SocketFilterHandle handle) const;

    void setRedirection(SocketFilterHandle handle, const Redirection& redirection);
    // The last redirection the filter announced; nothing when it announced none.
    std::optional<Redirection> redirection(SocketFilterHandle handle) const;

    // A process made a socket: every global filter of its domain, type and protocol is asked
    // to attach.
    std::shared_ptr<FilteredSocket> createSocket(int domain, int type, int protocol,
                                                 const SocketProcess& process);

    // For tests: the next registration fails with `error`; `unregistered` reports wait until
    // released (as a slow kernel's would).
    void failNextRegistration(int error);
    void holdUnregisteredReports(bool hold);

  private:
    friend class FilteredSocket;
    struct Filter {
        SocketFilterRegistration registration;
        SocketFilterCallbacks* callbacks = nullptr;
        int running = 0;
        bool unregistering = false;
        bool reported = false;
        std::optional<Redirection> redirection;
    };

    // Counts a callback in; false when the filter takes none now.
    bool enter(const std::shared_ptr<Filter>& filter);
    void leave(const std::shared_ptr<Filter>& filter);
    // Reports `filter` unregistered when it is due; called without the lock.
    void reportIfDue(const std::shared_ptr<Filter>& filter);

    mutable std::mutex mutex_; // guards everything below and every Filter's fields
    std::map<SocketFilterHandle, std::shared_ptr<Filter>> filters_;
    std::vector<std::shared_ptr<Filter>> unreported_; // unregistered, not yet reported
    int failNextRegistration_ = 0;
    bool holdReports_ = false;
};

struct FilteredSocket::Attachment {
    std::shared_ptr<SocketFilterTable::Filter> filter;
    void* cookie = nullptr;
};

} // namespace tavrel::kernel
