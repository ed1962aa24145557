#include "platform/netconfig/network_configuration.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tavrel::netconfig {
namespace {

pl::Dictionary proxy(const char* host, std::int64_t port) {
    return {{"HTTPEnable", pl::Value(std::int64_t{1})},
            {"HTTPProxy", pl::Value(host)},
            {"HTTPPort", pl::Value(port)}};
}

TEST(ProxyVariableTest, NamesHostAndPortAndDropsCredentials) {
    const struct {
        const char* value;
        pl::Dictionary expected;
    } cases[] = {
        {"http://proxy.example:3128/", proxy("proxy.example", 3128)},
        {"proxy.example:8080", proxy("proxy.example", 8080)},
        {"http://user:secret@10.0.0.1:3128", proxy("10.0.0.1", 3128)},
        {"http://[::1]:8080/", proxy("[::1]", 8080)},
        {"http://proxy.example", proxy("proxy.example", kDefaultProxyPort)},
        {"", {}},
        {"http://:3128", {}},
        {"http://proxy.example:0", {}},
        {"http://proxy.example:65536", {}},
        {"http://proxy.example:80x", {}},
        {"http://[::1", {}},
        {"http://[::1]x", {}},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(proxiesFromProxyVariable(entry.value), entry.expected) << entry.value;
    }
}

TEST(ProxyVariableTest, LowerCaseVariableWinsOverUpperCase) {
    testing::ScopedEnv noSecure("https_proxy", nullptr);
    testing::ScopedEnv noSecureUpper("HTTPS_PROXY", nullptr);
    testing::ScopedEnv lower("http_proxy", "http://lower:1");
    testing::ScopedEnv upper("HTTP_PROXY", "http://upper:2");
    EXPECT_EQ(proxiesFromEnvironment(), proxy("lower", 1));
    testing::ScopedEnv noLower("http_proxy", nullptr);
    EXPECT_EQ(proxiesFromEnvironment(), proxy("upper", 2));
    testing::ScopedEnv noUpper("HTTP_PROXY", nullptr);
    EXPECT_TRUE(proxiesFromEnvironment().empty());
}

TEST(ProxyVariableTest, HttpsVariableGivesTheHttpsKeysBesideTheHttpOnes) {
    testing::ScopedEnv http("http_proxy", "http://plain:3128");
    testing::ScopedEnv noHttpUpper("HTTP_PROXY", nullptr);
    testing::ScopedEnv https("https_proxy", "http://user:secret@secure:3129/");
    testing::ScopedEnv httpsUpper("HTTPS_PROXY", "http://upper:9");
    pl::Dictionary both = proxy("plain", 3128);
    both.insert({"HTTPSEnable", pl::Value(std::int64_t{1})});
    both.insert({"HTTPSProxy", pl::Value("secure")});
    both.insert({"HTTPSPort", pl::Value(std::int64_t{3129})});
    EXPECT_EQ(proxiesFromEnvironment(), both);

    testing::ScopedEnv noHttp("http_proxy", nullptr);
    testing::ScopedEnv noHttps("https_proxy", nullptr);
    const pl::Dictionary secureOnly{{"HTTPSEnable", pl::Value(std::int64_t{1})},
                                    {"HTTPSProxy", pl::Value("upper")},
                                    {"HTTPSPort", pl::Value(std::int64_t{9})}};
    EXPECT_EQ(proxiesFromEnvironment(), secureOnly);

    testing::ScopedEnv unusable("HTTPS_PROXY", "http://:0");
    EXPECT_TRUE(proxiesFromEnvironment().empty());
}

void replaceFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    std::ofstream(temporary) << text;
    std::filesystem::rename(temporary, path);
}

class ResolverWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(root_.path() + "/etc");
        configuration_ = systemNetworkConfiguration(loop_);
    }

    void watch() {
        std::string error;
        ASSERT_TRUE(configuration_->watchChanges(
            [this](const std::vector<ConfigurationKey>& changed) {
                ASSERT_EQ(changed, std::vector<ConfigurationKey>{ConfigurationKey::DNS});
                reported_.push_back(configuration_->dnsServerAddresses());
            },
            &error))
            << error;
    }

    bool runUntilReports(std::size_t count) {
        return loop_.runUntil([&] { return reported_.size() >= count; }, 30s);
    }

    testing::ScopedRoot root_;
    RunLoop loop_;
    std::unique_ptr<NetworkConfiguration> configuration_;
    std::vector<std::vector<std::string>> reported_;
};

TEST_F(ResolverWatchTest, ReportsTheFirstThreeServersWhenTheyChange) {
    const std::string file = root_.path() + "/etc/resolv.conf";
    EXPECT_TRUE(configuration_->dnsServerAddresses().empty());
    watch();

    // A file that appears, then one replaced by rename with four servers: the first three.
    std::ofstream(file) << "nameserver 192.0.2.1\n";
    ASSERT_TRUE(runUntilReports(1));
    replaceFile(file, "nameserver ::1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\n"
                      "nameserver 192.0.2.4\n");
    ASSERT_TRUE(runUntilReports(2));
    EXPECT_EQ(reported_[0], (std::vector<std::string>{"192.0.2.1"}));
    EXPECT_EQ(reported_[1], (std::vector<std::string>{"::1", "192.0.2.2", "192.0.2.3"}));

    // The same servers written again, or a fourth one changed, are no change.
    replaceFile(file, "# rewritten\nnameserver ::1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\n"
                      "nameserver 192.0.2.9\n");
    tavrel::testing::runToShowNothingHappens(loop_, 200ms);
    EXPECT_EQ(reported_.size(), 2u);

    std::filesystem::remove(file);
    ASSERT_TRUE(runUntilReports(3));
    EXPECT_TRUE(reported_[2].empty());
}

TEST_F(ResolverWatchTest, FollowsALinkAndWhereItIsPointed) {
    const std::string first = root_.path() + "/run/first/resolv.conf";
    const std::string second = root_.path() + "/run/second/resolv.conf";
    std::filesystem::create_directories(root_.path() + "/run/first");
    std::filesystem::create_directories(root_.path() + "/run/second");
    std::ofstream(first) << "nameserver 192.0.2.1\n";
    std::ofstream(second) << "nameserver 192.0.2.2\n";
    std::filesystem::create_symlink("../run/first/resolv.conf", root_.path() + "/etc/resolv.conf");
    EXPECT_EQ(configuration_->dnsServerAddresses(), std::vector<std::string>{"192.0.2.1"});
    watch();

    // The file behind the link is rewritten in place.
    std::ofstream(first) << "nameserver 192.0.2.11\n";
    ASSERT_TRUE(runUntilReports(1));
    EXPECT_EQ(reported_[0], std::vector<std::string>{"192.0.2.11"});

    // The link is pointed at another file, which is then rewritten.
    const std::string link = root_.path() + "/etc/resolv.conf";
    std::filesystem::create_symlink("../run/second/resolv.conf", link + ".new");
    std::filesystem::rename(link + ".new", link);
    ASSERT_TRUE(runUntilReports(2));
    EXPECT_EQ(reported_[1], std::vector<std::string>{"192.0.2.2"});
    // The watch moves to the new target soon after it reads it; rewriting until the change is
    // reported does not depend on when.
    ASSERT_TRUE(tavrel::testing::eventually([&] { return reported_.size() >= 3; }, 5s,
                                            [&] {
                                                replaceFile(second, "nameserver 192.0.2.22\n");
                                                loop_.runFor(20ms);
                                            }));
    EXPECT_EQ(reported_[2], std::vector<std::string>{"192.0.2.22"});
}

TEST(FakeNetworkConfigurationTest, ReportsEachChangeOnceWatched) {
    FakeNetworkConfiguration fake;
    std::vector<ConfigurationKey> seen;
    fake.setDnsServerAddresses({"192.0.2.1"});
    ASSERT_TRUE(fake.watchChanges(
        [&](const std::vector<ConfigurationKey>& changed) {
            seen.insert(seen.end(), changed.begin(), changed.end());
        },
        nullptr));
    fake.setDnsServerAddresses({"a", "b", "c", "d"});
    fake.setHttpProxies(proxy("p", 1));
    EXPECT_EQ(seen,
              (std::vector<ConfigurationKey>{ConfigurationKey::DNS, ConfigurationKey::Proxies}));
    EXPECT_EQ(fake.dnsServerAddresses().size(), 3u);
}

} // namespace
} // namespace tavrel::netconfig
