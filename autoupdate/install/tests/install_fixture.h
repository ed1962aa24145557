// A temporary root with an installation in force (data set 1.0.0, the trust files, the install
// helper and the data check in the daemon's bundle) and a package of a newer data set in the
// catalogue cache, for tests of the installation step. Reports of a directly driven step are
// recorded (record), and a test decides the answers. A stand-in for Vigimon's root socket counts
// the commands it gets.
#pragma once

#include "autoupdate/install/gw_data_check.h"
#include "autoupdate/install/gw_install.h"
#include "autoupdate/testsupport/package_builder.h"
#include "outside/helpers/fitwell/fitwell_files.h"
#include "outside/helpers/fitwell/fitwell_install.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "platform/posix/unique_fd.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel::autoupdate {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Built at the first call and kept for the whole test process, so the trust files SetUp places and
// the packages the tests write come from one set of keys.
inline const updatetest::TestPki& sharedPki() {
    static const updatetest::TestPki pki;
    return pki;
}

// A file that is missing or cannot be opened reads as an empty string, and the callers count on
// that: pausedAt, helperPid and container may ask before the file exists.
inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Vigimon's root-only socket, answering every command "done" and counting them.
class VigimonStandIn {
  public:
    // The socket already listens when the thread starts, so a client can connect as soon as the
    // constructor returns; it then waits in the backlog until serve accepts it.
    explicit VigimonStandIn(const std::string& path) {
        fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_.get(), 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~VigimonStandIn() {
        // serve sees the flag after its current poll at the latest, which an idle socket ends
        // within 20 ms. The join comes before the members the thread uses are destroyed.
        done_ = true;
        thread_.join();
    }
    std::vector<std::uint32_t> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }

  private:
    void serve() {
        while (!done_) {
            pollfd entry{fd_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) {
                continue;
            }
            UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::uint32_t request[3] = {};
            // A request is three 32-bit words, 12 bytes. A client that closes before sending them
            // all is neither counted nor answered.
            if (client && ::recv(client.get(), request, sizeof request, MSG_WAITALL) ==
                              static_cast<ssize_t>(sizeof request)) {
                {
                    std::lock_guard lock(mutex_);
                    // Counted before the answer goes out: a sender that has its answer finds the
                    // command in commands() already. Only the first word is kept.
                    commands_.push_back(request[0]);
                }
                const std::uint32_t done = 0;
                ::send(client.get(), &done, sizeof done, MSG_NOSIGNAL);
            }
        }
    }
    UniqueFd fd_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::vector<std::uint32_t> commands_;
    std::thread thread_;
};

struct Report {
    GWStatusRecord record;
    bool moreToCome;
};

class InstallFixture : public ::testing::Test {
  public:
    void SetUp() override {
        if (::geteuid() != 0) {
            // A fatal failure returns from this SetUp only; a derived fixture has to look at
            // HasFatalFailure before it goes on with its own.
            GTEST_FAIL() << "the installation runs as root";
        }
        ::chmod(root_.path().c_str(), 0755);
        for (const char* folder : {"/var/run", "/tmp", "/Library/Preferences", kProduct,
                                   "/Library/Caches/com.tavrel.dzr/CID"}) {
            fs::create_directories(root_.path() + folder);
        }
        ::chmod((root_.path() + "/tmp").c_str(), 01777);
        const std::string helper = in(fitwell::kFitwellProgram);
        fs::create_directories(fs::path(helper).parent_path());
        fs::copy_file(TAVREL_FITWELL, helper);
        // copy_file makes no folders, so this copy needs the data check's folder to exist already,
        // as part of the helper's path created just above.
        fs::copy_file(TAVREL_DATA_CHECK, in(kGWDataCheckProgram));
        writeDataSetInForce("1.0.0");
        ASSERT_TRUE(builder().writeInstallation(root_.path(), &error_)) << error_;
        // An ASSERT inside writePackage returns from writePackage alone; the wrapper makes its
        // failure end SetUp too.
        ASSERT_NO_FATAL_FAILURE(writePackage(builder()));
    }

    // A helper still held at a pause goes on once the hooks file is gone, and has to be let go
    // before the root is destroyed.
    void TearDown() override { releasePause(); }

    // What the reporter of a directly driven installation does with a report.
    bool record(const GWStatusRecord& record, bool moreToCome) {
        std::function<bool(const GWStatusRecord&)> answer;
        {
            std::lock_guard lock(mutex_);
            reports_.push_back({record, moreToCome});
            // Copied under the lock but called after it is released, so an answer may itself call
            // reports() or clearReports() without deadlock. The report being answered is already
            // recorded by then.
            answer = answer_;
        }
        return answer ? answer(record) : false;
    }

    static constexpr const char* kProduct = "/Library/Tavrel Anti-Virus";

    // Joined as text because suite paths are absolute: "/tmp" under a root "/r" gives "/r/tmp",
    // whereas the path operator / would drop the root.
    std::string in(std::string_view suitePath) const {
        return root_.path() + std::string(suitePath);
    }
    std::string cache() const { return in(kGWCatalogueCache); }
    std::string restartFolder() const { return in(kGWRestartFolder); }

    updatetest::PackageBuilder builder(updatetest::RepositoryRecipe recipe = {}) const {
        // TavrelDataCheck refuses a data set whose threat count is 0, so a recipe that names no
        // signatures gets one here.
        if (recipe.signatures.empty()) {
            recipe.signatures = {"threat|Test.New|literal:6e657720646174612031|type=1"};
        }
        return updatetest::PackageBuilder(sharedPki(), std::move(recipe));
    }

    void writePackage(const updatetest::PackageBuilder& package) {
        // The cache is emptied first, so no file of an earlier package mixes with the new one.
        fs::remove_all(cache());
        fs::create_directories(cache());
        ASSERT_TRUE(package.writePackage(cache(), &error_)) << error_;
    }

    void writeDataSetInForce(const std::string& version) {
        orvex::dataset::Description data;
        data.dataVersion = version;
        data.files.push_back(
            {"orvex-" + version + ".jdf", "", "", {orvex::dataset::standardTestFileSignature()}});
        ASSERT_TRUE(orvex::dataset::writeDataSet(data, root_.path(), &error_)) << error_;
    }

    std::string container() const { return readWhole(in(kProduct) + "/VDB/orvex.vdb"); }

    std::string dataVersionInForce() const {
        return orvex::dataset::containerDataVersion(container());
    }

    // The engine loads a data set whole when every file its container lists is there with the
    // listed checksum.
    bool wholeDataSetInForce() const {
        std::istringstream lines(container());
        std::string line;
        bool listing = false;
        int listed = 0;
        while (std::getline(lines, line)) {
            if (!line.empty() && line[0] == '[') {
                // Each line that opens with a bracket switches the listing on or off:
                // "[datafiles]" starts it and the next section's header ends it.
                listing = line == "[datafiles]";
                continue;
            }
            std::istringstream words(line);
            std::string name;
            std::string digest;
            if (!listing || !(words >> name >> digest)) {
                continue;
            }
            ++listed;
            const std::string path = in(kProduct) + "/JDF/" + name;
            if (!fs::is_regular_file(path) ||
                orvex::dataset::sha256Hex(readWhole(path)) != digest) {
                return false;
            }
        }
        // A missing or empty container lists nothing and so does not count as whole. Files in the
        // JDF folder that the container does not list go unnoticed.
        return listed > 0;
    }

    std::vector<std::string> dataFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(in(kProduct) + "/JDF")) {
            names.push_back(entry.path().filename());
        }
        // Directory iteration has no fixed order; sorting lets tests compare the names with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string receiptVersion() const {
        const std::string text = readWhole(in(fitwell::kReceipt));
        const auto key = text.find("<key>CFBundleVersion</key>");
        if (key == std::string::npos) {
            return "";
        }
        // The search starts at the key, so earlier strings are passed over, and 8 is the length of
        // "<string>": the key followed by <string>8.0.1</string> gives "8.0.1".
        const auto start = text.find("<string>", key) + 8;
        return text.substr(start, text.find("</string>", start) - start);
    }

    // Test hooks of the helper, written as root with mode 0644.
    void hooks(const std::string& lines) {
        const std::string path = in(fitwell::kTestHooks);
        // The temporary stream closes at the end of this statement, so the lines are written out
        // before the mode is set.
        std::ofstream(path) << lines;
        ::chmod(path.c_str(), 0644);
    }
    std::string pausedAt() const { return readWhole(in(fitwell::kTestHooks) + ".paused"); }
    // Removing a file that is not there is no error, so this may be called with no hook set. It
    // drops every hook, an "exit 1" as well as a pause, but leaves the ".paused" file alone.
    void releasePause() { fs::remove(in(fitwell::kTestHooks)); }

    int trigger(bool moreToCome = false) {
        GWStatusRecord record{};
        stop_ = false;
        // Blocks until the installation ends or is stopped. On kGWTriggerInstalled the updated
        // state is left unreported, so a test finds it in last_ and not in reports().
        const int result =
            gw_update_trigger(&record, moreToCome, &stop_, "Contents/Packages/TavrelAV.mpkg");
        last_ = record;
        return result;
    }

    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    void clearReports() {
        std::lock_guard lock(mutex_);
        reports_.clear();
    }

    // The helper's pid, from its status file.
    pid_t helperPid() const {
        const std::string bytes = readWhole(in(fitwell::kStatusFile));
        std::uint32_t pid = 0;
        // The pid is the file's first four bytes in host byte order; a missing or shorter file
        // gives 0. Check for a value above 0 before signalling, since kill with pid 0 reaches the
        // test's own process group.
        if (bytes.size() >= sizeof pid) {
            std::memcpy(&pid, bytes.data(), sizeof pid);
        }
        return static_cast<pid_t>(pid);
    }

    // The helper's status file as the daemon would see it.
    bool statusFileExists() const {
        struct stat status {};
        // lstat does not follow links, so even a dangling link at this path counts as present.
        return ::lstat(in(fitwell::kStatusFile).c_str(), &status) == 0;
    }

    testing::ScopedRoot root_;
    std::string error_;
    bool stop_ = false;
    GWStatusRecord last_{};
    // Guards reports_ and record's copy of answer_, as reports may arrive on another thread than
    // the test's.
    std::mutex mutex_;
    std::vector<Report> reports_;
    std::function<bool(const GWStatusRecord&)> answer_;
};

} // namespace tavrel::autoupdate
