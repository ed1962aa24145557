/*
 * Pins the threat identifiers to exact values: the hash itself, then the strings fed to it for
 * single-component and multi-component threats.
 */
#include "scanserver/quarantine/tests/threat_fixtures.h"
#include "scanserver/quarantine/threat_identity.h"

#include <gtest/gtest.h>

namespace tavrel::quarantine {
namespace {

TEST(ThreatIdentity, HashOverUtf16CodeUnits) {
    // The hash starts at the empty string's value and for each code unit multiplies by 31 and adds
    // the unit, modulo 2^64. "abc" passes 2^64 at the third unit and wraps.
    const struct {
        const char* text;
        std::uint64_t hash;
    } cases[] = {
        {"", 1125899906842597ULL},
        {"abc", 15094940051038351965ULL},
        // U+1F600 is the two code units D83D DE00.
        {"\xF0\x9F\x98\x80", 1081989810477508616ULL},
        // A byte that is no UTF-8 counts as U+FFFD.
        {"\xFF", 1125899906842597ULL * 31 + 0xFFFD},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(hashForString(row.text), row.hash);
    }
}

TEST(ThreatIdentity, StringsTheIdentifiersHash) {
    const std::string name = "Test-Virus";
    const std::string location = "/tmp/a";
    EXPECT_EQ(identifierForThreatWithName(&name, &location), hashForString("Test-Virus////tmp/a"));
    EXPECT_EQ(identifierForThreatWithName(&name, nullptr), hashForString("Test-Virus///(null)"));
    EXPECT_EQ(identifierForMultiComponentThreatWithName(&name), hashForString("Test-Virus"));

    // Only the first path counts for a single-component threat; a multi-component one is known by
    // its name alone, so /tmp/b changes neither id.
    const pl::Dictionary single = testing::threatEvent(name, {"/tmp/a", "/tmp/b"});
    EXPECT_EQ(identifierForThreatInfo(single), hashForString("Test-Virus////tmp/a"));
    const pl::Dictionary multi = testing::threatEvent(name, {"/tmp/a", "/tmp/b"}, false);
    EXPECT_EQ(identifierForThreatInfo(multi), hashForString("Test-Virus"));
    EXPECT_NE(threatIdentityKey(single), threatIdentityKey(multi));
}

} // namespace
} // namespace tavrel::quarantine
