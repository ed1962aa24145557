// The web redirect on Linux: a socket filter's Redirection carried out by nftables, in a table
// of ours ("inet tavrel_netsift") created with `flags owner`, so that the kernel deletes it when
// the host's netlink socket closes and a dead host redirects nothing. The table holds an
// interval set of the trusted subnets, a set of the redirected ports, and a nat output chain
// that, only while the redirect port is non-zero, redirects to that port the outgoing IPv4 TCP
// of every uid but 0 whose destination lies outside 127.0.0.0/8 and the trusted set and whose
// destination port is one of the redirected ports. Each change is one nft transaction. The
// proxy's own connections (kProxyConnectionMark) are tracked in a zone of their own in their
// original direction, so that no redirected connection's record can ever capture one of them.
//
// Threads: any; calls are serialised (a libnftables context is not thread-safe).
// Not for: which program owns a redirected connection (socket_owner.h, socket_events.h).
#pragma once

#include "platform/kernel/socket_filter.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct nft_ctx;

namespace tavrel::kernel::host {

inline constexpr std::string_view kNetsiftTableName = "tavrel_netsift";
// The connection-tracking zone of the proxy's own connections, in their original direction
// (their replies are found in the default zone, where every other packet is).
inline constexpr std::uint16_t kProxyConnectionZone = 0x3074;

// The nft text that creates the table, its sets, its (empty) nat chain and the chain that puts
// the proxy's own connections in their zone.
std::string nftTableScript(const std::vector<std::uint16_t>& redirectedPorts);
// The nft text of one change: the trusted set replaced whole and the chain's rule rewritten
// (none for port 0). Prefix lengths above 32 count as 32, and host bits are cleared, as the
// filter's own subnet test treats them; /0 trusts every address.
std::string nftRedirectionScript(const Redirection& redirection);

class NftRedirect {
  public:
    // Creates the table; nullptr (and the reason in `error`) when nftables refuses, for
    // example without CAP_NET_ADMIN or nf_tables.
    static std::unique_ptr<NftRedirect> create(const std::vector<std::uint16_t>& redirectedPorts,
                                               std::string& error);
    ~NftRedirect();
    NftRedirect(const NftRedirect&) = delete;
    NftRedirect& operator=(const NftRedirect&) = delete;

    // Applies `redirection` in one transaction; false (and the reason in `error`) when nft
    // refused it, in which case the previous rules stay.
    bool apply(const Redirection& redirection, std::string& error);
    // Deletes the table; nothing is redirected afterwards.
    bool remove(std::string& error);

  private:
    explicit NftRedirect(nft_ctx* context) : context_(context) {}
    bool run(const std::string& script, std::string& error); // under mutex_

    std::mutex mutex_; // guards context_ and removed_
    nft_ctx* context_;
    bool removed_ = false;
};

} // namespace tavrel::kernel::host
