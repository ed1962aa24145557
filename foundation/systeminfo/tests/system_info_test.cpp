/*
 * Feeds GQJSystemInfo scripted query answers and checks the decoded version, the named generation
 * tests and the bounds of the range tests. A map from selector to number stands for the platform,
 * and a selector left out of it acts as a failing query. The last test uses the default query
 * instead and steers it through the TAVREL_OS_VERSION environment variable.
 */
#include "foundation/systeminfo/system_info.h"
#include "platform/testsupport/testsupport.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>

namespace tavrel {
namespace {

using sysinfo::GestaltSelector;

// Answers what a test scripts; a selector without an answer fails.
GQJSystemInfo::GestaltQuery scripted(std::map<GestaltSelector, std::int32_t> answers) {
    // The map is captured by value because the returned query outlives this function's parameter.
    return [answers](GestaltSelector selector) -> std::optional<std::int32_t> {
        const auto found = answers.find(selector);
        if (found == answers.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

pl::Dictionary version(int major, int minor, int bugFix) {
    return pl::Dictionary{{"Major", major}, {"Minor", minor}, {"BugFix", bugFix}};
}

TEST(GQJSystemInfo, DecodesTheVersionQueries) {
    struct Case {
        const char* why;
        std::map<GestaltSelector, std::int32_t> answers;
        pl::Dictionary expected;
        std::string text;
    };
    // Separate answers that differ from the combined number show which road was taken.
    const std::map<GestaltSelector, std::int32_t> separate = {
        {GestaltSelector::SystemVersionMajor, 10},
        {GestaltSelector::SystemVersionMinor, 4},
        {GestaltSelector::SystemVersionBugFix, 11}};
    // Adds a combined number to a copy of the separate answers, so the shared map stays without
    // one and can itself serve as the failing combined query.
    auto with = [&separate](std::int32_t combined) {
        auto answers = separate;
        answers[GestaltSelector::SystemVersion] = combined;
        return answers;
    };
    // 4153 is 0x1039, 4159 is 0x103f and 4160 is 0x1040, so the middle cases sit on either side of
    // the threshold. The separate answers always say 10.4.11, which is why 0x1085 is expected to
    // give 10.4.11 and not 10.8.5.
    const Case cases[] = {
        {"4153 decodes as hexadecimal digits", with(4153), version(10, 3, 9), "10.3.9"},
        {"the first version", with(0x1000), version(10, 0, 0), "10.0.0"},
        {"4159 is still decoded", with(4159), version(10, 3, 15), "10.3.15"},
        {"above 4159 the separate selectors answer", with(4160), version(10, 4, 11), "10.4.11"},
        {"10.8.5 also", with(0x1085), version(10, 4, 11), "10.4.11"},
        {"a failing combined query", separate, version(10, 0, 0), "10.0.0"},
        {"a failing separate query",
         {{GestaltSelector::SystemVersion, 0x1085}, {GestaltSelector::SystemVersionMajor, 10}},
         version(10, 0, 0),
         "10.0.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GQJSystemInfo::systemVersion(scripted(c.answers)), c.expected) << c.why;
        EXPECT_EQ(GQJSystemInfo::systemVersionString(scripted(c.answers)), c.text) << c.why;
    }
}

TEST(GQJSystemInfo, NamedTestsCoverTheirRanges) {
    using Test = bool (*)(const GQJSystemInfo::GestaltQuery&);
    // The methods are static, so plain function pointers can hold them. Default arguments are not
    // part of a function's type, so a call through the table must pass the query.
    const std::map<std::string, Test> tests = {
        {"Cheetah", &GQJSystemInfo::isRunningCheetah},
        {"Puma", &GQJSystemInfo::isRunningPuma},
        {"Jaguar", &GQJSystemInfo::isRunningJaguar},
        {"Panther", &GQJSystemInfo::isRunningPanther},
        {"Tiger", &GQJSystemInfo::isRunningTiger},
        {"Leopard", &GQJSystemInfo::isRunningLeopard},
        {"SnowLeopard", &GQJSystemInfo::isRunningSnowLeopard},
        {"Lion", &GQJSystemInfo::isRunningLion},
        {"AtLeastSnowLeopard", &GQJSystemInfo::isAtLeastRunningSnowLeopard},
        {"AtLeastLeopard", &GQJSystemInfo::isAtLeastRunningLeopard},
    };
    struct Case {
        std::optional<std::int32_t> combined;
        std::set<std::string> passing;
    };
    // Values such as 0x100f and 0x1010, or 0x104f and 0x1050, lie on both sides of a boundary.
    // 0x1085 is past the last named range and passes only the two open-ended tests.
    const Case cases[] = {
        {0x1000, {"Cheetah"}},
        {0x100f, {"Cheetah"}},
        {0x1010, {"Puma"}},
        {0x1028, {"Jaguar"}},
        {0x1039, {"Panther"}},
        {0x104b, {"Tiger"}},
        {0x104f, {"Tiger"}},
        {0x1050, {"Leopard", "AtLeastLeopard"}},
        {0x1068, {"SnowLeopard", "AtLeastSnowLeopard", "AtLeastLeopard"}},
        {0x1075, {"Lion", "AtLeastSnowLeopard", "AtLeastLeopard"}},
        {0x1085, {"AtLeastSnowLeopard", "AtLeastLeopard"}},
        {std::nullopt, {}},
    };
    for (const Case& c : cases) {
        std::map<GestaltSelector, std::int32_t> answers;
        // Without a combined number the map stays empty, so the query fails and no test may pass.
        if (c.combined) {
            answers[GestaltSelector::SystemVersion] = *c.combined;
        }
        std::set<std::string> passing;
        for (const auto& [name, test] : tests) {
            if (test(scripted(answers))) {
                passing.insert(name);
            }
        }
        // Comparing whole sets catches a test that passes wrongly as well as one that fails
        // wrongly. The failing-query case is printed as -1 in hexadecimal, ffffffff.
        EXPECT_EQ(passing, c.passing) << std::hex << c.combined.value_or(-1);
    }
}

TEST(GQJSystemInfo, VersionBoundsAreLowInclusiveHighExclusive) {
    // The scripted version equals the low bound of the first range and the high bound of the
    // second, so one value shows both edges.
    const auto query = scripted({{GestaltSelector::SystemVersion, 0x1060}});
    EXPECT_TRUE(GQJSystemInfo::isVersionBetween(0x1060, 0x1061, query));
    EXPECT_FALSE(GQJSystemInfo::isVersionBetween(0x1050, 0x1060, query));
    EXPECT_TRUE(GQJSystemInfo::isVersionAtLeast(0x1060, query));
    EXPECT_FALSE(GQJSystemInfo::isVersionAtLeast(0x1061, query));
    // Every non-negative version number would satisfy a minimum of 0, so false here can only come
    // from the failing query.
    EXPECT_FALSE(GQJSystemInfo::isVersionAtLeast(0, scripted({})));
}

TEST(GQJSystemInfo, DefaultQueryReportsTheEmulatedVersion) {
    {
        // With the variable unset the emulated system is 10.8.5, whose combined number is above
        // the threshold, so this also runs the separate selectors of the default query.
        testing::ScopedEnv unset("TAVREL_OS_VERSION", nullptr);
        EXPECT_EQ(GQJSystemInfo::systemVersion(), version(10, 8, 5));
        EXPECT_TRUE(GQJSystemInfo::isAtLeastRunningSnowLeopard());
    }
    testing::ScopedEnv lion("TAVREL_OS_VERSION", "10.7.4");
    EXPECT_EQ(GQJSystemInfo::systemVersionString(), "10.7.4");
    EXPECT_TRUE(GQJSystemInfo::isRunningLion());
}

} // namespace
} // namespace tavrel
