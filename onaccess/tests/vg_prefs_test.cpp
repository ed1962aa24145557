/*
 * Property lists are written where the preferences module looks for them, the module is made to
 * read them, and its getters and log lines are compared with what the files held. A step usually
 * writes the files, calls vg_prefs_update and then asks the getters. The module's values live
 * outside the fixture, so a second update in one test starts from what the first left, and some
 * tests rely on that. The files are read in the order managed, common, application control, and
 * the last one takes part only when a common file was accepted.
 */
#include "onaccess/tests/reporting_fixture.h"
#include "onaccess/vg_prefs.h"
#include "platform/plist/codec.h"

#include <algorithm>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tavrel::onaccess::testing {
namespace {

namespace fs = std::filesystem;

class PreferencesTest : public ReportingTest {
  protected:
    // Debug messages are switched on because several tests look for log lines. The command hook is
    // in place before any read, so the commands sent around the very first one are recorded too.
    PreferencesTest() {
        logDebugMessages_ = true;
        vg_prefs_set_kext_command_for_testing([this](std::uint32_t c) { commands_.push_back(c); });
    }
    // The hook captures this fixture, so it must be taken out before commands_ is destroyed. The
    // module is stopped first, while the hook can still take a command it may send.
    ~PreferencesTest() override {
        vg_prefs_stop();
        vg_prefs_set_kext_command_for_testing({});
    }

    static std::string pathOf(std::string_view suitePath) { return paths::resolve(suitePath); }

    // Replaces the whole file, so keys from an earlier step are gone. The mode is set explicitly
    // because the umask could otherwise alter it, and a group-writable file is refused. The owner
    // of an existing file stays as it was, since truncating does not change it.
    static void write(std::string_view suitePath, const pl::Dictionary& dict) {
        const std::string path = pathOf(suitePath);
        fs::create_directories(fs::path(path).parent_path());
        const auto bytes = pl::encode(pl::Value(dict), pl::Format::Xml).bytes.value();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the mode is set and before a caller makes the module read the file.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        ::chmod(path.c_str(), 0644);
    }

    static constexpr std::string_view kManaged = paths::kManagedCopyCommonPreferences;
    static constexpr std::string_view kCommon = paths::kCommonPreferences;
    static constexpr std::string_view kAppControl = paths::kAppControlPreferences;

    // Whether a log record holding `text` came; records arrive shortly after their send.
    bool logged(std::string_view text) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            // Fetched lines are added to logs_ rather than searched and dropped, since a line that
            // arrives while one text is awaited may be the one a later call asks for.
            for (const std::string& line : takeLogTexts()) {
                logs_.push_back(line);
            }
            if (std::any_of(logs_.begin(), logs_.end(), [text](const std::string& line) {
                    return line.find(text) != std::string::npos;
                })) {
                return true;
            }
            // Checked after the search, so lines that came in the last sleep are still looked at
            // before giving up.
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    std::vector<std::uint32_t> commands_;
    std::vector<std::string> logs_;
};

// Application control is switched on in its own file, yet must read as off: without a common file
// that setting is not taken. The transfer folder stays empty here, because its fallback is only
// filled in when a common file is read.
TEST_F(PreferencesTest, WithNoCommonFileEveryValueKeepsItsDefaultAndAppControlIsNotRead) {
    write(kAppControl, {{"ac:onAccess", pl::Value(true)}});
    vg_prefs_start();
    EXPECT_TRUE(vg_prefs_auto_launch());
    EXPECT_TRUE(vg_prefs_nimbrel());
    EXPECT_FALSE(vg_prefs_app_control());
    EXPECT_FALSE(vg_prefs_full_scan());
    EXPECT_FALSE(vg_prefs_scan_archives());
    EXPECT_FALSE(vg_prefs_log_into_syslog());
    EXPECT_FALSE(vg_prefs_enable_disinfect());
    EXPECT_TRUE(vg_prefs_scan_non_mac());
    EXPECT_TRUE(vg_prefs_display_desktop_alerts());
    EXPECT_FALSE(vg_prefs_desktop_alert_errors());
    EXPECT_EQ(vg_prefs_transfer_folder(), "");
    EXPECT_TRUE(vg_prefs_log_into_file());
    EXPECT_EQ(vg_prefs_log_file_location(), "/Library/Logs");
    EXPECT_EQ(vg_prefs_log_file_name(), "Tavrel Anti-Virus Log.txt");
    // A list that was not given is a null pointer, not an empty array, so callers must test it
    // before use.
    EXPECT_EQ(vg_prefs_exclusion_array(), nullptr);
    EXPECT_EQ(vg_prefs_apps_allowed(), nullptr);
    EXPECT_EQ(vg_prefs_worker_threads(), 10);
    EXPECT_EQ(vg_prefs_max_worker_threads(), 40);
    // The daemon is excluded from interception while it reads, and included again after.
    EXPECT_EQ(commands_, (std::vector<std::uint32_t>{3, 4}));
}

// Runs two files through four kinds, eight cases in all. Each case starts without either common
// file, because the update before it deleted the one it had made. That is why application control
// must stay off every time.
TEST_F(PreferencesTest, ACommonFileThatCannotBeTrustedIsDeletedUnreadWhateverItHolds) {
    enum class Kind { OtherOwner, GroupWritable, Link, Fifo };
    for (const std::string_view file : {kManaged, kCommon}) {
        for (const Kind kind : {Kind::OtherOwner, Kind::GroupWritable, Kind::Link, Kind::Fifo}) {
            SCOPED_TRACE(std::string(file) + " kind " + std::to_string(static_cast<int>(kind)));
            const std::string path = pathOf(file);
            write(kAppControl, {{"ac:onAccess", pl::Value(true)}});
            const std::string elsewhere = root_.path() + "/elsewhere.plist";
            switch (kind) {
            case Kind::OtherOwner:
                write(file, {{"FullScan", pl::Value(true)}});
                // Giving a file away needs the right to change owners; without it the test stops
                // here instead of checking a file that is still acceptable.
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                break;
            case Kind::GroupWritable:
                write(file, {{"FullScan", pl::Value(true)}});
                ::chmod(path.c_str(), 0664);
                break;
            case Kind::Link:
                // The target is made as a proper file at the common path and then moved away, so
                // only the link itself can be the reason for refusal. The move also leaves the
                // common path free, for the link or for no file at all.
                write(kCommon, {{"FullScan", pl::Value(true)}});
                fs::rename(pathOf(kCommon), elsewhere);
                fs::create_directories(fs::path(path).parent_path());
                fs::create_symlink(elsewhere, path);
                break;
            case Kind::Fifo:
                fs::create_directories(fs::path(path).parent_path());
                ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); // opening it would block: it must not
                break;
            }
            vg_prefs_update();
            EXPECT_FALSE(vg_prefs_full_scan());
            EXPECT_FALSE(vg_prefs_app_control()); // only read with a trusted common file
            // symlink_status looks at the link and not through it, so a link left behind would be
            // noticed whatever its target.
            EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
            // One wording serves all four kinds, also the group-writable file whose owner is
            // right.
            EXPECT_TRUE(logged("Deleted preferences file \"" + path +
                               "\" because it was not owned by root."));
            if (kind == Kind::Link) {
                EXPECT_TRUE(fs::exists(elsewhere)); // the link went, not its target
                fs::remove(elsewhere);
            }
        }
    }
}

// The common file is written once and must survive both rounds, since application control is
// considered only beside it. FullScan reading true proves that it was accepted each time, so the
// refusal concerns the application control file alone.
TEST_F(PreferencesTest, AnApplicationControlFileThatCannotBeTrustedIsIgnoredAndLogged) {
    write(kCommon, {{"FullScan", pl::Value(true)}});
    for (const bool asLink : {false, true}) {
        const std::string path = pathOf(kAppControl);
        if (asLink) {
            // The file from the first round has to go, as a symlink cannot be created over an
            // existing path.
            fs::remove(path);
            write(kManaged, {});
            const std::string elsewhere = root_.path() + "/ac-elsewhere.plist";
            std::ofstream(elsewhere) << "<plist><dict><key>ac:onAccess</key><true/></dict></plist>";
            fs::create_symlink(elsewhere, path);
        } else {
            write(kAppControl, {{"ac:onAccess", pl::Value(true)}});
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        vg_prefs_update();
        EXPECT_TRUE(vg_prefs_full_scan());
        EXPECT_FALSE(vg_prefs_app_control());
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))); // not the daemon's to delete
        EXPECT_TRUE(logged("vg_prefs_read: ignored \"" + path + "\""));
    }
}

// The common file settles both numbers, even by lacking them. A managed 20 with maximum 60
// followed by a common file without the keys gives 10 and 40, not 20 and 60.
TEST_F(PreferencesTest, WorkerThreadsAreDecidedByTheLastFileRead) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> managedWorkers, commonWorkers, commonMax;
        std::int32_t workers, maximum;
    };
    // Counts of 0 and 1 are turned down in favour of 10. A count above the maximum is kept and the
    // maximum raised to it, so 50 with 40 gives 50 and 50, while 20 with 30 is taken as it stands.
    const Case cases[] = {
        {"20 then absent", 20, std::nullopt, std::nullopt, 10, 40},
        {"0", std::nullopt, 0, std::nullopt, 10, 40},
        {"1", std::nullopt, 1, std::nullopt, 10, 40},
        {"50 with maximum 40", std::nullopt, 50, 40, 50, 50},
        {"20 with maximum 30", std::nullopt, 20, 30, 20, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pl::Dictionary managed, common;
        if (c.managedWorkers) {
            managed["WorkerThreads"] = pl::Value(*c.managedWorkers);
            managed["MaxWorkerThreads"] = pl::Value(std::int64_t{60});
        }
        if (c.commonWorkers) {
            common["WorkerThreads"] = pl::Value(*c.commonWorkers);
        }
        if (c.commonMax) {
            common["MaxWorkerThreads"] = pl::Value(*c.commonMax);
        }
        // Both files are rewritten for every case, even when empty, so no key is left from the
        // case before.
        write(kManaged, managed);
        write(kCommon, common);
        vg_prefs_update();
        EXPECT_EQ(vg_prefs_worker_threads(), c.workers);
        EXPECT_EQ(vg_prefs_max_worker_threads(), c.maximum);
    }
}

// "V" turns alerts on and leaves error alerts as the managed file set them: "E" then "V" gives
// both, "V" alone gives no error alerts. "N" turns both off even after "E", and an empty string
// shows nothing.
TEST_F(PreferencesTest, AlertTypeRule) {
    struct Case {
        const char* managed;
        const char* common;
        bool display, errors;
    };
    for (const Case& c : {Case{"E", "V", true, true}, Case{"E", "N", false, false},
                          Case{nullptr, "V", true, false}, Case{nullptr, "", false, false}}) {
        SCOPED_TRACE(std::string(c.managed ? c.managed : "-") + " then " + c.common);
        write(kManaged,
              c.managed ? pl::Dictionary{{"AlertType", pl::Value(c.managed)}} : pl::Dictionary{});
        write(kCommon, {{"AlertType", pl::Value(c.common)}});
        vg_prefs_update();
        EXPECT_EQ(vg_prefs_display_desktop_alerts(), c.display);
        EXPECT_EQ(vg_prefs_desktop_alert_errors(), c.errors);
    }
}

// The common file still holds the empty string in the second half and is read after the managed
// one, yet "/Quarantined" stays: an empty value does not override a folder already given.
TEST_F(PreferencesTest, TransferFolderFallsBackOnlyWhenNoFileGaveOne) {
    write(kCommon, {{"NonDisinfectFolder", pl::Value("")}});
    vg_prefs_update();
    EXPECT_EQ(vg_prefs_transfer_folder(), "/Users/Shared/Infected");
    EXPECT_TRUE(logged("vg_prefs_read: can't read \"NonDisinfectFolder\" preference"));

    write(kManaged, {{"NonDisinfectFolder", pl::Value("/Quarantined")}});
    vg_prefs_update();
    EXPECT_EQ(vg_prefs_transfer_folder(), "/Quarantined");
}

TEST_F(PreferencesTest, DetectButDontBlockStaysSetAfterAReloadWithoutTheKey) {
    // An empty common file is enough to have the application control file read.
    write(kCommon, {});
    write(kAppControl, {{"DetectButDontBlock", pl::Value(true)}, {"ac:onAccess", pl::Value(true)}});
    vg_prefs_update();
    EXPECT_TRUE(vg_prefs_app_control_noblock());
    write(kAppControl, {});
    vg_prefs_update();
    EXPECT_TRUE(vg_prefs_app_control_noblock());
    EXPECT_FALSE(vg_prefs_app_control()); // the others are reset
    write(kAppControl, {{"DetectButDontBlock", pl::Value(false)}});
    vg_prefs_update();
    EXPECT_FALSE(vg_prefs_app_control_noblock());
}

TEST_F(PreferencesTest, ValuesOfTheWrongTypeCountAsMissing) {
    write(kManaged, {{"FullScan", pl::Value(true)}, {"LogFileName", pl::Value("managed.txt")}});
    // Each entry is wrong in its own way. The number 0 must not switch off the managed FullScan,
    // and the number 3 must not replace "managed.txt". The location has the right type but, at
    // 1024 characters, is too long to be taken, so the default stays.
    write(kCommon, {{"FullScan", pl::Value(std::int64_t{0})},
                    {"InArchives", pl::Value("yes")},
                    {"LogFileName", pl::Value(std::int64_t{3})},
                    {"LogFileLocation", pl::Value(std::string(1024, 'x'))},
                    {"WorkerThreads", pl::Value(true)},
                    {"ExcludedItem", pl::Value("/not/a/list")}});
    write(kAppControl, {{"AllowedApplications", pl::Value("one")}});
    vg_prefs_update();
    EXPECT_TRUE(vg_prefs_full_scan());
    EXPECT_FALSE(vg_prefs_scan_archives());
    EXPECT_EQ(vg_prefs_log_file_name(), "managed.txt");
    EXPECT_EQ(vg_prefs_log_file_location(), "/Library/Logs");
    EXPECT_EQ(vg_prefs_worker_threads(), 10);
    EXPECT_EQ(vg_prefs_exclusion_array(), nullptr);
    EXPECT_EQ(vg_prefs_apps_allowed(), nullptr);
    EXPECT_TRUE(logged("vg_prefs_read: can't read \"InArchives\" preference"));
    // The log calls this list "Exclusions", although its key in the file is "ExcludedItem".
    EXPECT_TRUE(logged("vg_prefs_read: can't read \"Exclusions\" preference"));
    EXPECT_TRUE(logged("vg_prefs_read: CFStringGetCString failed"));
}

// A reload puts a new array in place instead of changing the old one, and the shared pointer in
// held keeps the old one alive. A reader can therefore finish with its list while an update runs.
TEST_F(PreferencesTest, AListHeldByAReaderOutlivesTheReloadThatReplacesIt) {
    write(kCommon, {});
    write(kAppControl, {{"BlockedApplications", pl::Value(pl::Array{pl::Value("/bin/bad")})}});
    vg_prefs_update();
    const vg_prefs_list held = vg_prefs_apps_blocked();
    ASSERT_NE(held, nullptr);
    write(kAppControl, {{"BlockedApplications", pl::Value(pl::Array{pl::Value("/bin/new")})}});
    vg_prefs_update();
    EXPECT_EQ(*held->front().ifString(), "/bin/bad");
    EXPECT_EQ(*vg_prefs_apps_blocked()->front().ifString(), "/bin/new");
}

TEST_F(PreferencesTest, AnUnparsableOrNonDictionaryFileKeepsEarlierValues) {
    write(kManaged, {{"FullScan", pl::Value(true)}});
    write(kCommon, {});
    // Writing over the file made just before keeps its owner and mode, so it passes the ownership
    // check and fails only in parsing.
    std::ofstream(pathOf(kCommon), std::ios::trunc) << "<plist><dict><key>";
    vg_prefs_update();
    EXPECT_TRUE(vg_prefs_full_scan());
    EXPECT_TRUE(logged("vg_prefs_read: CFPropertyListCreateFromXMLData failed: "));
    // This one parses, but its root is an array, which leads to the other message.
    std::ofstream(pathOf(kCommon), std::ios::trunc) << "<plist><array/></plist>";
    vg_prefs_update();
    EXPECT_TRUE(vg_prefs_full_scan());
    EXPECT_TRUE(logged("vg_prefs_read: CFPropertyList is not a CFDictionaryRef"));
}

} // namespace
} // namespace tavrel::onaccess::testing
