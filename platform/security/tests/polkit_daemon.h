// Debian's polkitd for a test, on a private bus that stands in for the system bus. polkitd reads
// its actions and rules only from the system's folders, which a test must not write: it runs in
// a mount namespace of its own, where the test's folders are bound over those (and, when asked,
// the test's group file over /etc/group, as polkit reads admin groups through it). The machine's
// files are neither read nor changed. Root only. Test code only.
#pragma once

#include "platform/security/polkit_authorization.h"
#include "platform/testsupport/child_process.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testing {

class PolkitDaemon {
  public:
    static constexpr const char* kProgram = "/usr/lib/polkit-1/polkitd";

    struct Policy {
        std::vector<std::string> actionFiles; // copied into the actions folder
        std::vector<std::string> ruleFiles;   // copied into the rules folder
        std::string groupFile;                // bound over /etc/group; empty: the system's
    };

    // Starts polkitd under <folder>/polkit on the bus that DBUS_SYSTEM_BUS_ADDRESS names, and
    // waits until it owns its name; throws std::runtime_error when it does not come up. The bus
    // must take connections from any user: polkitd changes to its own user.
    PolkitDaemon(const std::string& folder, const Policy& policy) {
        namespace fs = std::filesystem;
        const fs::path root = fs::path(folder) / "polkit";
        for (const char* each : {"actions", "rules", "empty"}) {
            fs::create_directories(root / each);
        }
        for (const std::string& file : policy.actionFiles) {
            fs::copy_file(file, root / "actions" / fs::path(file).filename(),
                          fs::copy_options::overwrite_existing);
        }
        for (const std::string& file : policy.ruleFiles) {
            fs::copy_file(file, root / "rules" / fs::path(file).filename(),
                          fs::copy_options::overwrite_existing);
        }
        // polkitd, no longer root, walks down to its files.
        for (fs::path each = root; each.has_relative_path() && each != "/tmp";
             each = each.parent_path()) {
            fs::permissions(each, fs::perms::others_read | fs::perms::others_exec,
                            fs::perm_options::add);
        }
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            fs::permissions(entry.path(), fs::perms::others_read | fs::perms::others_exec,
                            fs::perm_options::add);
        }
        // The bindings live and die with polkitd's namespace. $1: our folder, $2: the group file.
        const std::string script = "mount --bind \"$1/actions\" /usr/share/polkit-1/actions && "
                                   "mount --bind \"$1/rules\" /usr/share/polkit-1/rules.d && "
                                   "mount --bind \"$1/empty\" /etc/polkit-1/rules.d && "
                                   "{ [ -z \"$2\" ] || mount --bind \"$2\" /etc/group; } && "
                                   "exec " +
                                   std::string(kProgram) + " --no-debug";
        daemon_ =
            ChildProcess::start({"/usr/bin/unshare", "--mount", "--propagation", "private",
                                 "/bin/sh", "-c", script, "sh", root.string(), policy.groupFile});
        if (!daemon_) {
            throw std::runtime_error("cannot start polkitd");
        }
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!security::PolkitAuthorization::authorityAnswers()) {
            if (std::chrono::steady_clock::now() > deadline || exitsWithin(daemon_->pid(), 0ms)) {
                throw std::runtime_error("polkitd did not come up");
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    // Stops polkitd and waits until its name is free, so that a polkitd started next is the one
    // that answers.
    ~PolkitDaemon() {
        daemon_->kill();
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (security::PolkitAuthorization::authorityAnswers() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
    }
    PolkitDaemon(const PolkitDaemon&) = delete;
    PolkitDaemon& operator=(const PolkitDaemon&) = delete;

    pid_t pid() const { return daemon_->pid(); }

  private:
    std::unique_ptr<ChildProcess> daemon_;
};

} // namespace tavrel::testing
