/*
 * Turns text and raw IPv4 values into PMV_SOCKADDR, reads addresses back as text, length or port,
 * and wraps a few descriptor and errno calls. The sa_family field decides which member of the
 * address is read, so the constructors zero the whole address before they fill it. Text conversion
 * in both directions goes through two function pointers that work only after pmv_socket_init() has
 * run. Ports are passed in and returned in host byte order and stored in network order.
 */
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/socket/pmv.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

PMV_SOCKADDR pmv_inaddr_any;
PMV_SOCKADDR pmv_inaddr_loopback;
PMV_SOCKADDR pmv_in6addr_any;
PMV_SOCKADDR pmv_in6addr_loopback;

namespace {

const char* ntop_before_init(int, const void*, char*, socklen_t) {
    PMV_FATAL(PMV_LOG_NO_ID,
              "You called pmv_inet_ntop() before pmv_socket_init() -- try calling that first");
}

int pton_before_init(int, const char*, void*) {
    PMV_FATAL(PMV_LOG_NO_ID,
              "You called pmv_inet_pton() before pmv_socket_init() -- try calling that first");
}

} // namespace

// Both pointers start at stubs that stop with a message naming the missing call, which is easier
// to diagnose than a jump through a null pointer.
const char* (*pmv_inet_ntop)(int, const void*, char*, socklen_t) = ntop_before_init;
int (*pmv_inet_pton)(int, const char*, void*) = pton_before_init;

void pmv_socket_init() {
    pmv_inet_ntop = ::inet_ntop;
    pmv_inet_pton = ::inet_pton;
}

int pmv_construct_address(PMV_SOCKADDR* address, const char* text, std::uint16_t port) {
    struct Keyword {
        const char* text;
        const char* numeric;
    };
    static constexpr Keyword kKeywords[] = {
        {"INADDR_ANY", "0.0.0.0"},
        {"INADDR_LOOPBACK", "127.0.0.1"},
        {"in6addr_any", "::"},
        {"in6addr_loopback", "::1"},
    };
    for (const Keyword& keyword : kKeywords) {
        if (std::strcmp(text, keyword.text) == 0) {
            text = keyword.numeric;
            break;
        }
    }
    std::memset(address, 0, sizeof *address);
    if (pmv_inet_pton(AF_INET6, text, &address->in6.sin6_addr) == 1) {
        address->in6.sin6_family = AF_INET6;
        address->in6.sin6_port = htons(port);
        return AF_INET6;
    }
    if (pmv_inet_pton(AF_INET, text, &address->in.sin_addr) == 1) {
        address->in.sin_family = AF_INET;
        address->in.sin_port = htons(port);
        return AF_INET;
    }
    PMVL(3, PMV_LOG_NO_ID, "pmv_construct_address: [%s]:%d: parse error", text, port);
    pmv_construct_address_from_in_addr_t(address, htonl(INADDR_NONE), port);
    return -1;
}

// Expects ipv4 already in network order, but port in host order.
void pmv_construct_address_from_in_addr_t(PMV_SOCKADDR* address, in_addr_t ipv4,
                                          std::uint16_t port) {
    std::memset(address, 0, sizeof *address);
    address->in.sin_family = AF_INET;
    address->in.sin_port = htons(port);
    address->in.sin_addr.s_addr = ipv4;
}

const char* pmv_sockaddr_ntop(const PMV_SOCKADDR* address, char* buffer, std::size_t size) {
    const auto length = static_cast<socklen_t>(size);
    switch (address->sa.sa_family) {
    case AF_INET:
        return pmv_inet_ntop(AF_INET, &address->in.sin_addr, buffer, length);
    case AF_INET6:
        return pmv_inet_ntop(AF_INET6, &address->in6.sin6_addr, buffer, length);
    default:
        // An unknown family yields null, and an empty string as well if the buffer has room for
        // the terminator.
        if (size != 0) {
            buffer[0] = '\0';
        }
        return nullptr;
    }
}

socklen_t pmv_sockaddr_len(const PMV_SOCKADDR* address) {
    switch (address->sa.sa_family) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        return 0;
    }
}

std::uint16_t pmv_sockaddr_port(const PMV_SOCKADDR* address) {
    switch (address->sa.sa_family) {
    case AF_INET:
        return ntohs(address->in.sin_port);
    case AF_INET6:
        return ntohs(address->in6.sin6_port);
    default:
        return 0;
    }
}

std::uint16_t pmv_get_local_port(const PMV* object) {
    return pmv_sockaddr_port(&object->local_addr);
}
std::uint16_t pmv_get_peer_port(const PMV* object) {
    return pmv_sockaddr_port(&object->peer_addr);
}
int pmv_get_peer_address_family(const PMV* object) {
    return object->peer_addr.sa.sa_family;
}

int pmv_socket_set_nonblock(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    // Starts from the current flags because F_SETFL replaces the whole set.
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, wanted) == 0 ? 0 : -1;
}

int pmv_socket_get_last_error() {
    return errno;
}
void pmv_socket_set_last_error(int error) {
    errno = error;
}
// The text belongs to the C library and a later strerror() may overwrite it, so use or copy it at
// once.
const char* pmv_socket_error_as_str(int error) {
    return std::strerror(error);
}
const char* pmv_socket_get_last_error_as_str() {
    return std::strerror(errno);
}
