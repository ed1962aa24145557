/*
 * Checks the 16-byte tokens that the two sides of a connection show each other, and the delegates
 * that judge them. A token follows from a kind and a boot time, so the tests vary one while
 * holding the other. The last test passes data straight between a client and a server delegate,
 * without a connection or a server process.
 */
#include "foundation/distantobject/connection_authenticator.h"
#include "foundation/distantobject/distant_object.h"
#include "foundation/distantobject/profile_data.h"
#include "platform/sysinfo/sysinfo.h"

#include <gtest/gtest.h>

using tavrel::clientProfileData;
using tavrel::KVQConnectionAuthenticator;
using tavrel::KVQProfileDataForBootTime;
using tavrel::KVQProfileKind;
using tavrel::systemBootTime;
using tavrel::systemProfileData;
using tavrel::TavrelDistantObject;

namespace {

TEST(ProfileData, BootTimeIsTheKernelsInWholeSeconds) {
    const std::optional<std::time_t> kernel = tavrel::sysinfo::bootTime();
    ASSERT_TRUE(kernel.has_value());
    // Whole seconds of this size fit a double exactly, so plain equality is sound.
    EXPECT_EQ(systemBootTime(), static_cast<double>(*kernel));
}

TEST(ProfileData, TokensAreSixteenBytesAndNeverTheOtherKind) {
    // Boot times covering every low byte, the unreadable boot time, and ones past 32 bits.
    std::vector<double> bootTimes = {-1.0, 0.0, 4294967296.0 + 7.0, 1.0e12};
    // 1700000000 is a multiple of 256, so adding 0 to 255 runs through each low byte and leaves
    // the higher bytes alone.
    for (int low = 0; low < 256; ++low) {
        bootTimes.push_back(1700000000.0 + low);
    }
    for (const double bootTime : bootTimes) {
        const pl::Data system = KVQProfileDataForBootTime(KVQProfileKind::System, bootTime);
        const pl::Data client = KVQProfileDataForBootTime(KVQProfileKind::Client, bootTime);
        ASSERT_EQ(system.size(), 16u) << bootTime;
        ASSERT_EQ(client.size(), 16u) << bootTime;
        EXPECT_NE(system, client) << bootTime;
        // The same input must give the same bytes, since each side works out its tokens for
        // itself.
        EXPECT_EQ(system, KVQProfileDataForBootTime(KVQProfileKind::System, bootTime));
    }
}

TEST(ProfileData, AnotherBootTimeGivesAnotherToken) {
    const double now = systemBootTime();
    for (const KVQProfileKind kind : {KVQProfileKind::System, KVQProfileKind::Client}) {
        EXPECT_NE(KVQProfileDataForBootTime(kind, now), KVQProfileDataForBootTime(kind, now + 1));
    }
}

TEST(ProfileData, FunctionsUseTheMachinesBootTime) {
    const double now = systemBootTime();
    EXPECT_EQ(systemProfileData(), KVQProfileDataForBootTime(KVQProfileKind::System, now));
    EXPECT_EQ(clientProfileData(), KVQProfileDataForBootTime(KVQProfileKind::Client, now));
}

// The two delegates are each other's mirror: what one sends, the other accepts.
TEST(ProfileData, ClientAndServerDelegatesAcceptOnlyEachOthersKind) {
    // Made without a service or protocol: judging tokens needs neither.
    TavrelDistantObject client;
    KVQConnectionAuthenticator server;
    const double otherBoot = systemBootTime() + 1;

    EXPECT_TRUE(server.authenticateComponentsWithData(client.authenticationDataForComponents()));
    EXPECT_TRUE(client.authenticateComponentsWithData(server.authenticationDataForComponents()));

    // A side must refuse its own kind, so a token sent back to the side it came from proves
    // nothing.
    EXPECT_FALSE(server.authenticateComponentsWithData(server.authenticationDataForComponents()));
    EXPECT_FALSE(client.authenticateComponentsWithData(client.authenticationDataForComponents()));
    // The right kind for each side, but one second off in boot time.
    EXPECT_FALSE(server.authenticateComponentsWithData(
        KVQProfileDataForBootTime(KVQProfileKind::System, otherBoot)));
    EXPECT_FALSE(client.authenticateComponentsWithData(
        KVQProfileDataForBootTime(KVQProfileKind::Client, otherBoot)));
    EXPECT_FALSE(server.authenticateComponentsWithData({}));
    // The right bytes with one more, or one too few, are not the token.
    pl::Data longer = client.authenticationDataForComponents();
    // Gives 17 bytes whose first 16 are the token; the shorter one has 15 that all match. A
    // comparison of just the common part would accept both.
    longer.push_back(longer.front());
    EXPECT_FALSE(server.authenticateComponentsWithData(longer));
    pl::Data shorter = client.authenticationDataForComponents();
    shorter.pop_back();
    EXPECT_FALSE(server.authenticateComponentsWithData(shorter));
}

} // namespace
