#include "platform/netconfig/network_configuration.h"

#include "platform/netconfig/name_servers.h"
#include "platform/paths/paths.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tavrel::netconfig {
namespace {

std::vector<std::string> firstServers(std::vector<std::string> servers) {
    if (servers.size() > kMaxDnsServerAddresses) {
        servers.resize(kMaxDnsServerAddresses);
    }
    return servers;
}

// The file a link at `path` finally leads to, or "" when `path` is not a link (or leads nowhere
// that can be named).
std::string linkTarget(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) {
        return {};
    }
    const std::filesystem::path target = std::filesystem::weakly_canonical(path, error);
    return error ? std::string() : target.string();
}

class SystemNetworkConfiguration final : public NetworkConfiguration {
  public:
    explicit SystemNetworkConfiguration(RunLoop& loop)
        : loop_(loop), resolverPath_(paths::resolve(kResolverConfiguration)) {}

    std::vector<std::string> dnsServerAddresses() override {
        return firstServers(machineNameServers());
    }

    pl::Dictionary httpProxies() override { return proxiesFromEnvironment(); }

    bool watchChanges(ChangeCallback callback, std::string* error) override {
        callback_ = std::move(callback);
        reported_ = dnsServerAddresses();
        return watchResolverFiles(error);
    }

  private:
    // Watches the resolver configuration and, when it is a link, the file it leads to.
    bool watchResolverFiles(std::string* error) {
        watchedTarget_ = linkTarget(resolverPath_);
        std::vector<std::string> files{resolverPath_};
        if (!watchedTarget_.empty()) {
            files.push_back(watchedTarget_);
        }
        watch_.reset();
        watch_ = FileWatch::start(
            loop_, files, [this](std::size_t) { resolverChanged(); }, error);
        if (watch_ == nullptr && files.size() > 1) {
            // The target's folder may not exist (a dangling link): the link itself is still
            // watched, and pointing it elsewhere is seen.
            files.pop_back();
            watch_ = FileWatch::start(
                loop_, files, [this](std::size_t) { resolverChanged(); }, error);
        }
        return watch_ != nullptr;
    }

    void resolverChanged() {
        if (linkTarget(resolverPath_) != watchedTarget_) {
            // The watch cannot be replaced inside its own callback.
            loop_.post([this] {
                std::string error;
                watchResolverFiles(&error);
            });
        }
        std::vector<std::string> servers = dnsServerAddresses();
        if (servers == reported_) {
            return;
        }
        reported_ = std::move(servers);
        callback_({ConfigurationKey::DNS});
    }

    RunLoop& loop_;
    std::string resolverPath_;
    std::string watchedTarget_;
    std::vector<std::string> reported_;
    ChangeCallback callback_;
    std::unique_ptr<FileWatch> watch_;
};

} // namespace

std::unique_ptr<NetworkConfiguration> systemNetworkConfiguration(RunLoop& loop) {
    return std::make_unique<SystemNetworkConfiguration>(loop);
}

pl::Dictionary proxiesFromProxyVariable(std::string_view value) {
    if (const std::size_t scheme = value.find("://"); scheme != std::string_view::npos) {
        value.remove_prefix(scheme + 3);
    }
    value = value.substr(0, value.find_first_of("/?#"));
    if (const std::size_t credentials = value.rfind('@'); credentials != std::string_view::npos) {
        value.remove_prefix(credentials + 1);
    }
    std::string_view host = value;
    std::string_view port;
    if (value.starts_with('[')) {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) {
            return {};
        }
        host = value.substr(0, close + 1);
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) {
                return {};
            }
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
    }
    if (host.empty() || host == "[]" || host.find_first_of(" \t\r\n") != std::string_view::npos) {
        return {};
    }
    std::int64_t number = kDefaultProxyPort;
    if (!port.empty()) {
        const auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (failure != std::errc() || end != port.data() + port.size() || number < 1 ||
            number > 65535) {
            return {};
        }
    }
    return {{std::string(kProxyHTTPEnable), pl::Value(std::int64_t{1})},
            {std::string(kProxyHTTPProxy), pl::Value(std::string(host))},
            {std::string(kProxyHTTPPort), pl::Value(number)}};
}

namespace {

// The first of the two variables that is set and not empty.
const char* environmentValue(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return nullptr;
}

} // namespace

pl::Dictionary proxiesFromEnvironment() {
    pl::Dictionary proxies;
    if (const char* http = environmentValue("http_proxy", "HTTP_PROXY")) {
        proxies = proxiesFromProxyVariable(http);
    }
    if (const char* https = environmentValue("https_proxy", "HTTPS_PROXY")) {
        pl::Dictionary secure = proxiesFromProxyVariable(https);
        if (!secure.empty()) {
            proxies.insert_or_assign(std::string(kProxyHTTPSEnable),
                                     std::move(secure[std::string(kProxyHTTPEnable)]));
            proxies.insert_or_assign(std::string(kProxyHTTPSProxy),
                                     std::move(secure[std::string(kProxyHTTPProxy)]));
            proxies.insert_or_assign(std::string(kProxyHTTPSPort),
                                     std::move(secure[std::string(kProxyHTTPPort)]));
        }
    }
    return proxies;
}

void FakeNetworkConfiguration::setDnsServerAddresses(std::vector<std::string> dns) {
    dns_ = firstServers(std::move(dns));
    if (callback_) {
        callback_({ConfigurationKey::DNS});
    }
}

void FakeNetworkConfiguration::setHttpProxies(pl::Dictionary proxies) {
    proxies_ = std::move(proxies);
    if (callback_) {
        callback_({ConfigurationKey::Proxies});
    }
}

} // namespace tavrel::netconfig
