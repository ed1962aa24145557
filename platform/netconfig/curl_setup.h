// What the suite's HTTP(S) transfers set alike on a libcurl easy handle: http and https only, no
// redirects followed, a large receive buffer, and peers verified against
// "/etc/ssl/certs/ca-certificates.crt" under the root prefix; and the proxy of a proxy dictionary
// ({HTTPEnable, HTTPProxy, HTTPPort}, the same with HTTPS for https URLs) as libcurl names it.
// The update transfer layer and the update library stand-in both read repositories this way.
//
// Not for: credentials, callbacks or anything else a transfer sets for itself.
#pragma once

#include "platform/plist/value.h"

#include <curl/curl.h>
#include <string>

namespace tavrel::netconfig {

inline constexpr long kCurlReceiveBufferSize = 256 * 1024;

void setVerifiedHTTP(CURL* easy);

// "http://host:port", or "" when the dictionary names no usable proxy for the scheme or its
// Enable key is off.
std::string proxyURL(const pl::Dictionary& proxies, bool secure);

} // namespace tavrel::netconfig
