/*
 * Prepares curl handles for HTTP transfers with certificate checks and derives a proxy address
 * from a dictionary of proxy settings. The two functions are independent; the caller applies the
 * proxy string itself.
 */
#include "platform/netconfig/curl_setup.h"

#include "platform/paths/paths.h"

namespace tavrel::netconfig {
namespace {

constexpr std::string_view kCertificateBundle = "/etc/ssl/certs/ca-certificates.crt";

} // namespace

void setVerifiedHTTP(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kCurlReceiveBufferSize);
    // The local string may end with this function because curl copies string options.
    const std::string bundle = paths::resolve(kCertificateBundle);
    curl_easy_setopt(easy, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes curl require that the certificate names the host.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
}

std::string proxyURL(const pl::Dictionary& proxies, bool secure) {
    const std::string prefix = secure ? "HTTPS" : "HTTP";
    auto entry = [&](const std::string& key) -> const pl::Value* {
        const auto found = proxies.find(key);
        return found == proxies.end() ? nullptr : &found->second;
    };
    const pl::Value* enable = entry(prefix + "Enable");
    const pl::Value* host = entry(prefix + "Proxy");
    const pl::Value* port = entry(prefix + "Port");
    if (enable == nullptr || enable->integerOr(enable->boolOr(false) ? 1 : 0) == 0 ||
        host == nullptr || host->stringOr("").empty()) {
        return "";
    }
    std::string address = "http://" + host->stringOr("");
    if (port != nullptr && port->integerOr(0) > 0) {
        address += ":" + std::to_string(port->integerOr(0));
    }
    return address;
}

} // namespace tavrel::netconfig
