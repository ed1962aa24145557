#include "platform/netconfig/network_change.h"

#include "platform/posix/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace tavrel::netconfig {
namespace {

class RtnetlinkSource final : public NetworkChangeSource {
  public:
    RtnetlinkSource(tavrel::RunLoop& loop, tavrel::UniqueFd socket, Callback callback)
        : socket_(std::move(socket)), callback_(std::move(callback)) {
        source_ = loop.watchFd(socket_.get(), tavrel::IoEvents::Readable,
                               [this](tavrel::IoEvents) { drain(); });
    }
    ~RtnetlinkSource() override { source_.remove(); }

  private:
    // Reads every waiting message; any address or route message among them is one change. An
    // overrun (ENOBUFS) means changes were lost, which is a change too.
    void drain() {
        bool changed = false;
        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
            ssize_t length = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (length < 0) {
                changed = changed || errno == ENOBUFS;
                if (errno == EINTR || errno == ENOBUFS) {
                    continue;
                }
                break;
            }
            if (length == 0) {
                break;
            }
            auto remaining = static_cast<unsigned>(length);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                switch (header->nlmsg_type) {
                case RTM_NEWADDR:
                case RTM_DELADDR:
                case RTM_NEWROUTE:
                case RTM_DELROUTE:
                    changed = true;
                    break;
                default:
                    break;
                }
            }
        }
        if (changed) {
            callback_();
        }
    }

    tavrel::UniqueFd socket_;
    Callback callback_;
    tavrel::FdSource source_;
};

} // namespace

std::unique_ptr<NetworkChangeSource> watchIPv4Changes(tavrel::RunLoop& loop,
                                                      NetworkChangeSource::Callback callback,
                                                      std::string* error) {
    tavrel::UniqueFd socket(
        ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (!socket ||
        ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (error != nullptr) {
            *error = std::strerror(errno);
        }
        return nullptr;
    }
    return std::make_unique<RtnetlinkSource>(loop, std::move(socket), std::move(callback));
}

} // namespace tavrel::netconfig
