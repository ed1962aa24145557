// Reading the first bytes of a connection as a TLS ClientHello, and the server name in it,
// without trusting one length in it: every read stays below the count given.
// Threads: pure functions; any thread.
// Not for: the server-name lookup itself (the server-name transaction does that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ZTK {

enum SSLClassification : int {
    kClientHelloWithServerName = 0,
    kClientHelloWithoutServerName = 1,
    kNotTLSHandshake = 2,
    kTooFewBytes = 3,
};

int isSSL(const char* data, std::size_t count);

// The host name of the ClientHello's server_name extension; empty when there is none. Only a
// first entry of type host_name whose lengths agree with each other, with the extension and with
// count, and which is 1 to 255 bytes long, counts: any other is not the name the server would
// see, and the caller then judges the connection by its address instead.
std::string getSNI(const char* data, std::size_t count);

// The offset of the extensions block (its 2-byte length field) of a ClientHello record; 0 when
// the block is missing or runs past count. Fields that would run past count are not skipped.
std::size_t findExtensionsOffset(const unsigned char* data, std::size_t count);
// Within an extensions block of count bytes, starting at its length field: the offset of the
// first extension of this type; 0 when there is none.
std::size_t findExtensionByType(const unsigned char* block, std::size_t count, std::uint16_t type);

} // namespace ZTK
