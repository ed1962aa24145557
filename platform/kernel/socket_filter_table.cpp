/*
 * Attaches registered filters to new sockets, passes each socket's events to them, and tells a
 * filter when it may go. Every callback except the final report is bracketed by enter and leave,
 * which count the callbacks running in a filter. Unregistering makes enter refuse, and whichever
 * of unregisterFilter, the last leave or the end of a hold finds the count at zero makes the
 * report through reportIfDue. Sockets keep shared references to their filters and a plain
 * reference to the table, so the table must outlive them. Callbacks run with neither the table's
 * nor the socket's mutex held.
 */
#include "platform/kernel/socket_filter_table.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrel::kernel {

std::span<const std::byte> SocketAddress::used() const {
    // The length byte can say up to 255 while the array holds 128, so a length of 200 yields 128
    // bytes and a length of 16 yields 16.
    return std::span<const std::byte>(bytes).first(std::min<std::size_t>(length(), kCapacity));
}

SocketAddress SocketAddress::ipv4(std::uint32_t networkAddress, std::uint16_t networkPort) {
    SocketAddress address;
    // Layout: length 16 in byte 0, family in byte 1, port in bytes 2 and 3, address in bytes 4 to
    // 7, and zeros in bytes 8 to 15. Copying the values bytewise leaves them in network order.
    address.bytes[0] = std::byte{16};
    address.bytes[1] = std::byte{AF_INET_KERNEL};
    std::memcpy(&address.bytes[2], &networkPort, sizeof networkPort);
    std::memcpy(&address.bytes[4], &networkAddress, sizeof networkAddress);
    return address;
}

std::uint16_t SocketAddress::ipv4Port() const {
    std::uint16_t port = 0;
    // Bytes 2 and 3 lie within the 8 bytes isIPv4 asks for; the caller converts from network
    // order.
    std::memcpy(&port, &bytes[2], sizeof port);
    return port;
}

std::uint32_t SocketAddress::ipv4Address() const {
    std::uint32_t address = 0;
    std::memcpy(&address, &bytes[4], sizeof address);
    return address;
}

// FilteredSocket

FilteredSocket::FilteredSocket(SocketFilterTable& table, std::vector<Attachment> attachments)
    : table_(table), attachments_(std::move(attachments)) {}

FilteredSocket::~FilteredSocket() {
    close();
}

int FilteredSocket::localAddress(SocketAddress& address) const {
    std::lock_guard lock(mutex_);
    if (!local_) {
        return EINVAL;
    }
    address = *local_;
    return 0;
}

// Unregistering a filter does not remove it from its sockets, so this stays true until the socket
// closes, although the filter gets no more callbacks.
bool FilteredSocket::attachedTo(SocketFilterHandle handle) const {
    std::lock_guard lock(mutex_);
    return std::any_of(attachments_.begin(), attachments_.end(), [&](const Attachment& a) {
        return a.filter->registration.handle == handle;
    });
}

void FilteredSocket::bind(const SocketAddress& local) {
    std::vector<Attachment> attachments;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        local_ = local;
        // Working on a copy lets a callback ask this socket for its address, which takes the same
        // mutex. The address is stored first, so the Bound notification already finds it.
        attachments = attachments_;
    }
    for (const Attachment& attachment : attachments) {
        if (table_.enter(attachment.filter)) {
            attachment.filter->callbacks->notify(attachment.cookie, *this, SocketEvent::Bound);
            table_.leave(attachment.filter);
        }
    }
}

int FilteredSocket::connect(SocketAddress& to) {
    std::vector<Attachment> attachments;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return EBADF;
        }
        attachments = attachments_;
    }
    for (const Attachment& attachment : attachments) {
        // A filter unregistered since it attached is passed over, and the connect goes on without
        // it.
        if (!table_.enter(attachment.filter)) {
            continue;
        }
        // Each filter sees the destination as the one before it left it. The first error stops the
        // round, and rewrites made up to then remain in the caller's address.
        const int error = attachment.filter->callbacks->connectOut(attachment.cookie, *this, to);
        table_.leave(attachment.filter);
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

void FilteredSocket::close() {
    std::vector<Attachment> attachments;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        // Setting closed_ and taking the list in one step gives each attachment at most one
        // detach, even when close is called twice or followed by the destructor. The local address
        // is kept, so localAddress still answers during detach.
        attachments.swap(attachments_);
    }
    for (const Attachment& attachment : attachments) {
        if (table_.enter(attachment.filter)) {
            attachment.filter->callbacks->detach(attachment.cookie, *this);
            table_.leave(attachment.filter);
        }
    }
}

// SocketFilterTable

int SocketFilterTable::registerFilter(const SocketFilterRegistration& registration,
                                      SocketFilterCallbacks& callbacks) {
    std::lock_guard lock(mutex_);
    if (failNextRegistration_ != 0) {
        // The injected error is used once and comes before the other checks; the exchange resets
        // it to 0, so the next registration proceeds normally.
        return std::exchange(failNextRegistration_, 0);
    }
    if (registration.name.empty()) {
        return EINVAL;
    }
    if (filters_.contains(registration.handle)) {
        return EEXIST;
    }
    auto filter = std::make_shared<Filter>();
    filter->registration = registration;
    // Only a pointer is kept: the callbacks object must live until its unregistered call.
    filter->callbacks = &callbacks;
    filters_.emplace(registration.handle, std::move(filter));
    return 0;
}

int SocketFilterTable::unregisterFilter(SocketFilterHandle handle) {
    std::shared_ptr<Filter> filter;
    {
        std::lock_guard lock(mutex_);
        const auto it = filters_.find(handle);
        if (it == filters_.end()) {
            return ENOENT;
        }
        filter = it->second;
        // The handle is free for a new registration from here on, even while callbacks of the old
        // filter still run; the shared Filter keeps the two apart.
        filters_.erase(it);
        filter->unregistering = true;
        unreported_.push_back(filter);
    }
    // Reports at once when no callback is running. With two running, the first leave brings the
    // count to 1 and the second to 0, and that second one reports.
    reportIfDue(filter);
    return 0;
}

bool SocketFilterTable::registered(SocketFilterHandle handle) const {
    std::lock_guard lock(mutex_);
    return filters_.contains(handle);
}

void SocketFilterTable::setRedirection(SocketFilterHandle handle, const Redirection& redirection) {
    std::lock_guard lock(mutex_);
    // A handle that is not registered is ignored.
    if (const auto it = filters_.find(handle); it != filters_.end()) {
        it->second->redirection = redirection;
    }
}

std::optional<Redirection> SocketFilterTable::redirection(SocketFilterHandle handle) const {
    std::lock_guard lock(mutex_);
    const auto it = filters_.find(handle);
    return it == filters_.end() ? std::nullopt : it->second->redirection;
}

std::shared_ptr<FilteredSocket> SocketFilterTable::createSocket(int domain, int type, int protocol,
                                                                const SocketProcess& process) {
    std::vector<std::shared_ptr<Filter>> candidates;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [handle, filter] : filters_) {
            const SocketFilterRegistration& r = filter->registration;
            if ((r.flags & SFLT_GLOBAL) != 0 && r.domain == domain && r.type == type &&
                r.protocol == protocol) {
                candidates.push_back(filter);
            }
        }
    }
    // The socket exists before its attachments because attach is given a reference to it. Until
    // the list is stored below, it has no local address and attachedTo answers false.
    auto socket =
        std::make_shared<FilteredSocket>(*this, std::vector<FilteredSocket::Attachment>{});
    std::vector<FilteredSocket::Attachment> attachments;
    for (const auto& filter : candidates) {
        if (!enter(filter)) {
            continue;
        }
        void* cookie = nullptr;
        const int refusal = filter->callbacks->attach(cookie, *socket, process);
        leave(filter);
        if (refusal == 0) {
            // Only filters that accepted are kept, each with its own cookie; one that refused gets
            // no later callback for this socket, not even detach.
            attachments.push_back({filter, cookie});
        }
    }
    std::lock_guard lock(socket->mutex_);
    socket->attachments_ = std::move(attachments);
    return socket;
}

void SocketFilterTable::failNextRegistration(int error) {
    std::lock_guard lock(mutex_);
    failNextRegistration_ = error;
}

void SocketFilterTable::holdUnregisteredReports(bool hold) {
    std::vector<std::shared_ptr<Filter>> pending;
    {
        std::lock_guard lock(mutex_);
        holdReports_ = hold;
        if (hold) {
            return;
        }
        // Copied because reportIfDue removes entries from unreported_ as it goes. Filters whose
        // callbacks still run are left for their last leave.
        pending = unreported_;
    }
    for (const auto& filter : pending) {
        reportIfDue(filter);
    }
}

bool SocketFilterTable::enter(const std::shared_ptr<Filter>& filter) {
    std::lock_guard lock(mutex_);
    // The check and the count share one lock, so an unregistration either stops this callback or
    // sees it counted and waits for its leave.
    if (filter->unregistering) {
        return false;
    }
    filter->running += 1;
    return true;
}

void SocketFilterTable::leave(const std::shared_ptr<Filter>& filter) {
    {
        std::lock_guard lock(mutex_);
        filter->running -= 1;
    }
    reportIfDue(filter);
}

void SocketFilterTable::reportIfDue(const std::shared_ptr<Filter>& filter) {
    {
        std::lock_guard lock(mutex_);
        if (!filter->unregistering || filter->running != 0 || filter->reported || holdReports_) {
            return;
        }
        // Marked under the lock, so that of several threads arriving here together only one makes
        // the call.
        filter->reported = true;
        std::erase(unreported_, filter);
    }
    // Called without the lock, so the filter can use the table from here, for instance to register
    // again.
    filter->callbacks->unregistered(filter->registration.handle);
}

} // namespace tavrel::kernel
