/*
 * Checks the mail settings from file to getter: each case writes a managed and a local property
 * list under a temporary root, reloads and compares the three switches. The reader accepts only
 * files owned by uid 0, so the cases that expect a true value need the test to run as root.
 */
#include "platform/plist/codec.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/mailprefs/ss_prefs.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace tavrel {
namespace {

void writeSettings(const std::string& path, const pl::Dictionary& settings) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the reload reads it.
    auto encoded = pl::encode(pl::Value(settings), pl::Format::Xml);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.bytes->data()),
               static_cast<std::streamsize>(encoded.bytes->size()));
}

TEST(MailSettingsTest, SwitchMatrixWithTheLocalFileWinning) {
    testing::ScopedTempDir root;
    testing::ScopedEnv rootEnv("TAVREL_ROOT", root.path().c_str());
    std::filesystem::create_directories(root / "Library/Preferences");
    std::filesystem::create_directories(root / "Library/Tavrel Anti-Virus");
    std::string managed = root / "Library/Tavrel Anti-Virus/com.tavrel.kvq.plist";
    std::string local = root / "Library/Preferences/com.tavrel.kvq.plist";
    struct Case {
        const char* name;
        pl::Dictionary managed;
        pl::Dictionary local;
        bool gui, vg, type;
    };
    const Case cases[] = {
        {"nothing set", {}, {}, false, false, false},
        {"A enables error mails", {}, {{"EmailNotifType", pl::Value("A")}}, false, false, true},
        {"a is not A", {}, {{"EmailNotifType", pl::Value("a")}}, false, false, false},
        {"switches",
         {},
         {{"EmailForGUI", pl::Value(true)}, {"EmailForVG", pl::Value(true)}},
         true,
         true,
         false},
        {"a number is not a switch", {}, {{"EmailForGUI", pl::Value(1)}}, false, false, false},
        {"managed alone", {{"EmailForVG", pl::Value(true)}}, {}, false, true, false},
        {"local overrides managed",
         {{"EmailForVG", pl::Value(true)}},
         {{"EmailForVG", pl::Value(false)}},
         false,
         false,
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Both files are rewritten for every case, even with an empty dictionary, so no key
        // survives from the case before.
        writeSettings(managed, test.managed);
        writeSettings(local, test.local);
        ss_prefs_reload();
        EXPECT_EQ(ss_prefs_gui(), test.gui);
        EXPECT_EQ(ss_prefs_vg(), test.vg);
        EXPECT_EQ(ss_prefs_type(), test.type);
    }
    // The managed file of the last case is still there but holds only EmailForVG, so both values
    // come from the local file. The port is a decimal string on purpose, and the empty sender must
    // turn into "<>".
    writeSettings(local, {{"SMTPServerPort", pl::Value("2525")}, {"EmailSender", pl::Value("")}});
    ss_prefs_reload();
    EXPECT_EQ(ss_prefs_server_port(), 2525);
    EXPECT_EQ(ss_prefs_sender(), "<>");
}

} // namespace
} // namespace tavrel
