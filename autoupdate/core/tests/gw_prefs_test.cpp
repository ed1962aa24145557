#include "autoupdate/core/gw_prefs.h"
#include "foundation/crypto/kbqcoder.h"

#include <gtest/gtest.h>
#include <map>

namespace tavrel::autoupdate {
namespace {

class GwPrefsTest : public ::testing::Test {
  protected:
    void SetUp() override { gw_prefs_destroy(); }

    // What the configuration service answers for the keys the settings need.
    GWCredentialAnswers answers(const pl::Dictionary& settings) {
        GWCredentialAnswers answered;
        for (const std::string& key : gw_prefs_credential_keys(settings)) {
            if (reachable_) {
                const auto found = stored_.find(key);
                answered[key] = encryptString(found == stored_.end() ? "" : found->second);
            }
        }
        return answered;
    }

    GWPreferences fromDictionary(const pl::Dictionary& settings) {
        return gw_prefs_from_dictionary(settings, answers(settings));
    }

    bool reachable_ = true;
    std::map<std::string, std::string> stored_;
};

TEST_F(GwPrefsTest, EdgeCases) {
    struct Case {
        const char* name;
        pl::Dictionary settings;
        std::map<std::string, std::string> credentials;
        bool reachable;
        double interval;
        bool active;
    };
    const std::map<std::string, std::string> vendorCredentials = {
        {"PrimaryServerUserName", "alice"}, {"PrimaryServerPassword", "secret"}};
    const Case cases[] = {
        {"30 with a vendor primary", {{"UpdateInterval", 30}}, vendorCredentials, true, 60, true},
        {"30 with an HTTP primary",
         {{"UpdateInterval", 30}, {"PrimaryServerType", 1}, {"PrimaryServerURL", "http://u/"}},
         {},
         true,
         30,
         true},
        {"0", {{"UpdateInterval", 0}}, vendorCredentials, true, 0, true},
        {"-5", {{"UpdateInterval", -5}}, vendorCredentials, true, 60, true},
        {"vendor without a password", {}, {{"PrimaryServerUserName", "alice"}}, true, 60, false},
        {"vendor, service unreachable", {}, vendorCredentials, false, 60, false},
        {"HTTP, service unreachable",
         {{"PrimaryServerType", 1}, {"PrimaryServerURL", "http://u/"}},
         {},
         false,
         60,
         true},
        {"kind 3", {{"PrimaryServerType", 3}}, vendorCredentials, true, 60, false},
        {"HTTP without URL", {{"PrimaryServerType", 1}}, {}, true, 60, false},
        {"secondary vendor saves it",
         {{"PrimaryServerType", 1}, {"SecondaryServer", true}, {"SecondaryServerType", 0}},
         {{"SecondaryServerUserName", "bob"}, {"SecondaryServerPassword", "pw"}},
         true,
         60,
         true},
    };
    for (const Case& c : cases) {
        stored_ = c.credentials;
        reachable_ = c.reachable;
        gw_prefs_destroy();
        const GWPreferences prefs = fromDictionary(c.settings);
        EXPECT_EQ(prefs.updateInterval, c.interval) << c.name;
        EXPECT_EQ(prefs.active, c.active) << c.name;
    }
}

TEST_F(GwPrefsTest, ProxyAndShareUrls) {
    stored_ = {{"PrimaryServerUserName", "CORP\\alice"},
               {"PrimaryServerProxyUserName", "pu"},
               {"PrimaryServerProxyPassword", "pp"}};
    const GWPreferences prefs =
        fromDictionary({{"PrimaryServerType", 2},
                        {"PrimaryServerURL", "\\\\srv\\updates"},
                        {"PrimaryServerProxy", 1},
                        {"PrimaryServerProxyURL", "http://user:pw@proxy.example:3128/"},
                        {"PrimaryServerProxyPort", 0}});
    EXPECT_TRUE(prefs.active);
    EXPECT_EQ(prefs.primary.url, "smb://CORP;srv/updates");
    EXPECT_EQ(prefs.primary.userName, "alice");
    EXPECT_EQ(prefs.primaryProxy.kind, GWProxyKind::Manual);
    EXPECT_EQ(prefs.primaryProxy.host, "proxy.example");
    EXPECT_EQ(prefs.primaryProxy.port, 8080u);
    EXPECT_EQ(prefs.primaryProxy.userName, "pu");

    struct Share {
        const char* url;
        const char* user;
        const char* expectedUrl;
        const char* expectedUser;
    };
    const Share shares[] = {
        {"\\\\srv\\updates", "CORP\\alice", "smb://CORP;srv/updates", "alice"},
        {"\\\\srv\\updates", "\\alice", "smb://srv/updates", "\\alice"},
        {"\\\\srv\\updates", "alice", "smb://srv/updates", "alice"},
        {"afp://srv/updates", "CORP\\alice", "afp://srv/updates", "CORP\\alice"},
    };
    for (const Share& s : shares) {
        const auto [url, user] = gw_prefs_share_url(s.url, s.user);
        EXPECT_EQ(url, s.expectedUrl) << s.url << " " << s.user;
        EXPECT_EQ(user, s.expectedUser) << s.url << " " << s.user;
    }
    EXPECT_EQ(gw_prefs_proxy_host("proxy.example:3128"), "proxy.example:3128");
    EXPECT_EQ(gw_prefs_proxy_host("http://[::1]:8080/"), "::1");
    EXPECT_EQ(gw_prefs_escape_url("http://h/a b\xC3\xA9"), "http://h/a%20b%C3%A9");
}

TEST(GwPrefsHelpers, DecodeAndSetUrlDropsTheUserInfo) {
    struct Case {
        std::string url;
        int result;
        const char* text;
    };
    const Case cases[] = {
        {"http://updates.example/a%20b/", 1, "http://updates.example/a b/"},
        {"http://alice:s3cret@updates.example/x", 1, "http://updates.example/x"},
        {"smb://CORP;alice:pw@srv/updates", 1, "smb://srv/updates"},
        {"http://h/a@b", 1, "http://h/a@b"},
        {"http://h/%zz", -1, ""},
        {"http://h/%4", -1, ""},
        {"http://h/%FF", -1, ""},
        {"", -1, ""},
        {"http://h/" + std::string(1014, 'a'), 1, nullptr},
        {"http://h/" + std::string(1015, 'a'), -1, ""},
    };
    for (const Case& c : cases) {
        char buffer[kGWTextSize] = {};
        EXPECT_EQ(decodeAndSetUrl(c.url, buffer), c.result) << c.url.substr(0, 40);
        if (c.result == 1 && c.text != nullptr) {
            EXPECT_STREQ(buffer, c.text);
        }
    }
}

TEST(GwPrefsHelpers, DecryptedStringBounds) {
    EXPECT_EQ(CreateDecryptedString(encryptString("alice")), "alice");
    EXPECT_EQ(CreateDecryptedString(encryptString("")), "");
    // The longest text whose obscured string fits 1022 characters, and the first that does not.
    const std::string longest = encryptString(std::string(380, 'x'));
    EXPECT_LE(longest.size(), 1022u);
    EXPECT_EQ(CreateDecryptedString(longest), std::string(380, 'x'));
    EXPECT_GT(encryptString(std::string(381, 'x')).size(), 1022u);
    EXPECT_EQ(CreateDecryptedString(encryptString(std::string(381, 'x'))), "");
    EXPECT_EQ(CreateDecryptedString(std::string(1023, 'A')), "");
    EXPECT_EQ(CreateDecryptedString("!!"), "");
}

} // namespace
} // namespace tavrel::autoupdate
