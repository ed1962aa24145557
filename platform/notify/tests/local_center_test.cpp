/*
 * Checks how an in-process notification centre picks observers and how long they stay registered.
 * An observer may filter by name, by the address of an object, by both or by neither, and its
 * handler runs inside post(), so each test can compare results straight after posting. The
 * registration returned by addObserver controls the observer's life: resetting it ends delivery,
 * even from within a handler or after the centre is destroyed.
 */
#include "platform/notify/local_center.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tavrel::notify::LocalNotification;
using tavrel::notify::LocalNotificationCenter;

TEST(LocalNotificationCenter, DeliversByNameAndObject) {
    LocalNotificationCenter center;
    // Only the addresses of these two matter, as identities to filter on; their values are never
    // read.
    int connectionA = 0;
    int connectionB = 0;
    std::vector<std::string> heard;
    auto byName = center.addObserver("Died", nullptr, [&](const LocalNotification& n) {
        heard.push_back("name:" + std::string(n.object == &connectionA ? "A" : "B"));
    });
    auto byObject = center.addObserver(
        "Died", &connectionA, [&](const LocalNotification&) { heard.push_back("A only"); });
    auto everything = center.addObserver(
        "", nullptr, [&](const LocalNotification& n) { heard.push_back("any:" + n.name); });

    center.post("Died", &connectionB);
    center.post("Died", &connectionA, {{"reason", pl::Value("eof")}});
    center.post("Other", nullptr);

    // Observers run in the order they registered. The post for connectionB skips byObject, giving
    // two entries; the one for connectionA reaches all three; "Other" reaches only the last.
    std::vector<std::string> expected{"name:B", "any:Died", "name:A",
                                      "A only", "any:Died", "any:Other"};
    EXPECT_EQ(heard, expected);
}

TEST(LocalNotificationCenter, DroppedRegistrationHearsNoMore) {
    LocalNotificationCenter center;
    int calls = 0;
    auto registration =
        center.addObserver("N", nullptr, [&](const LocalNotification&) { ++calls; });
    center.post("N", nullptr);
    registration.reset();
    center.post("N", nullptr);
    EXPECT_EQ(calls, 1);
}

TEST(LocalNotificationCenter, HandlersMayUnregisterAndRegisterWhileCalled) {
    LocalNotificationCenter center;
    std::vector<std::string> heard;
    LocalNotificationCenter::Registration second;
    LocalNotificationCenter::Registration added;
    auto first = center.addObserver("N", nullptr, [&](const LocalNotification&) {
        heard.push_back("first");
        second.reset(); // removed before its turn: not called for this post
        // Without this test the second post would replace the registration made during the first.
        if (!added) {
            added = center.addObserver("N", nullptr,
                                       [&](const LocalNotification&) { heard.push_back("added"); });
        }
    });
    second = center.addObserver("N", nullptr,
                                [&](const LocalNotification&) { heard.push_back("second"); });
    center.post("N", nullptr);
    center.post("N", nullptr);
    // The first post yields one "first", because an observer added during a post waits for the
    // next one; the second post yields "first" and "added".
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "first", "added"}));
}

// Resetting a registration whose centre is gone touches nothing: the sanitizer build reports any
// use of the destroyed centre, and a centre made since (often at the same address) keeps its
// own observers.
TEST(LocalNotificationCenter, RegistrationMayOutliveCenter) {
    LocalNotificationCenter::Registration registration;
    {
        LocalNotificationCenter center;
        registration = center.addObserver("N", nullptr, [](const LocalNotification&) {});
    }
    LocalNotificationCenter later;
    int heard = 0;
    auto kept = later.addObserver("N", nullptr, [&](const LocalNotification&) { ++heard; });
    EXPECT_NO_THROW(registration.reset());
    EXPECT_FALSE(registration);
    later.post("N", nullptr);
    EXPECT_EQ(heard, 1);
}

} // namespace
