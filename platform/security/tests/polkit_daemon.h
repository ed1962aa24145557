// Debian's polkitd for a test, on a private bus that stands in for the system bus, and an
// authentication agent that answers as scripted. polkitd reads
// its actions and rules only from the system's folders, which a test must not write: it runs in
// a mount namespace of its own, where the test's folders are bound over those (and, when asked,
// the test's group file over /etc/group, as polkit reads admin groups through it). The machine's
// files are neither read nor changed. Root only. Test code only.
#pragma once

#include "platform/security/polkit_authorization.h"
#include "platform/security/tests/bus_service.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/eventually.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <systemd/sd-bus.h>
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
        bool ended = false;
        const bool answers = eventually(
            [&] {
                ended = exitsWithin(daemon_->pid(), 0ms);
                return ended || security::PolkitAuthorization::authorityAnswers();
            },
            30s);
        if (!answers || ended) {
            throw std::runtime_error("polkitd did not come up");
        }
    }
    // Stops polkitd and waits until its name is free, so that a polkitd started next is the one
    // that answers.
    ~PolkitDaemon() {
        daemon_->kill();
        using namespace std::chrono_literals;
        static_cast<void>(
            eventually([] { return !security::PolkitAuthorization::authorityAnswers(); }, 30s));
    }
    PolkitDaemon(const PolkitDaemon&) = delete;
    PolkitDaemon& operator=(const PolkitDaemon&) = delete;

    pid_t pid() const { return daemon_->pid(); }

  private:
    std::unique_ptr<ChildProcess> daemon_;
};

// An authentication agent registered for one process, as the desktop's agent is for a session:
// polkitd asks it to authenticate an administrator, and it answers for the user at once (as root
// it may tell polkitd who authenticated without the password helper), or dismisses the dialog.
class ScriptedAgent {
  public:
    enum class Reply { Authenticate, Dismiss };

    ScriptedAgent(const std::string& address, pid_t subject, Reply reply)
        : reply_(reply), service_(address) {
        const unsigned long long startTime = security::processStartTime(subject).value_or(0);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_add_object_vtable(service_.bus(), nullptr, kPath,
                                     "org.freedesktop.PolicyKit1.AuthenticationAgent", kVtable,
                                     this) < 0 ||
            sd_bus_call_method(
                service_.bus(), "org.freedesktop.PolicyKit1",
                "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority",
                "RegisterAuthenticationAgent", &error, nullptr, "(sa{sv})ss", "unix-process", 2,
                "pid", "u", static_cast<std::uint32_t>(subject), "start-time", "t",
                static_cast<std::uint64_t>(startTime), "en_US.UTF-8", kPath) < 0) {
            const std::string why = error.message != nullptr ? error.message : "cannot register";
            sd_bus_error_free(&error);
            throw std::runtime_error("agent: " + why);
        }
        service_.serve();
    }
    ScriptedAgent(const ScriptedAgent&) = delete;
    ScriptedAgent& operator=(const ScriptedAgent&) = delete;

    // The actions polkitd asked to authenticate, in order.
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    static constexpr const char* kPath = "/com/tavrel/test/Agent";

    static int begin(sd_bus_message* call, void* self, sd_bus_error* error) {
        auto* agent = static_cast<ScriptedAgent*>(self);
        const char* action = nullptr;
        const char* message = nullptr;
        const char* icon = nullptr;
        sd_bus_message_read(call, "sss", &action, &message, &icon);
        sd_bus_message_skip(call, "a{ss}");
        const char* cookie = nullptr;
        sd_bus_message_read(call, "s", &cookie);
        {
            std::lock_guard lock(agent->mutex_);
            agent->asked_.emplace_back(action);
        }
        if (agent->reply_ == Reply::Dismiss) {
            return sd_bus_error_set(error, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                    "dismissed");
        }
        // No administrator named by the rules: polkit offers root.
        const int answered = sd_bus_call_method(
            sd_bus_message_get_bus(call), "org.freedesktop.PolicyKit1",
            "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority",
            "AuthenticationAgentResponse2", error, nullptr, "us(sa{sv})", std::uint32_t{0}, cookie,
            "unix-user", 1, "uid", "u", std::uint32_t{0});
        return answered < 0 ? answered : sd_bus_reply_method_return(call, "");
    }
    static int cancel(sd_bus_message* call, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(call, "");
    }

    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("BeginAuthentication", "sssa{ss}sa(sa{sv})", "", begin,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("CancelAuthentication", "s", "", cancel, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

    Reply reply_;
    std::mutex mutex_;
    std::vector<std::string> asked_;
    BusService service_;
};

} // namespace tavrel::testing
