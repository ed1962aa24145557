// A fake polkit authority (org.freedesktop.PolicyKit1) on a private bus that stands in for the
// system bus: it records each question and answers as the test scripts. Test code only; it serves
// from its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

namespace tavrel::testing {

// What the next reply carries. Authorized sends the flags (1, 0), Challenge (0, 1), and both
// Dismissed and Refused (0, 0); only the "polkit.dismissed" detail tells those last two apart.
// Silence sends no reply, which leaves the caller to its own time-out.
enum class Answer { Authorized, Challenge, Dismissed, Refused, Silence };

// One CheckAuthorization call as it arrived. A subject key that the caller left out keeps its
// default here, and the uid default of -1 keeps a missing uid distinct from root's 0.
struct Question {
    std::string subjectKind;
    std::uint32_t pid = 0;
    std::uint64_t startTime = 0;
    std::int32_t uid = -1;
    std::string action;
    std::uint32_t flags = 0;
};

// org.freedesktop.PolicyKit1 on the private bus, answering as scripted from its own thread.
class FakeAuthority {
  public:
    // The object and the name are in place before the thread starts, so the bus is used by one
    // thread at a time, and a test may ask as soon as the constructor returns.
    explicit FakeAuthority(const std::string& address) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/PolicyKit1/Authority",
                                     "org.freedesktop.PolicyKit1.Authority", kVtable, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.PolicyKit1", 0) < 0) {
            // The destructor does not run for an object whose constructor throws, so the
            // connection is released here.
            sd_bus_flush_close_unref(bus_);
            throw std::runtime_error("fake authority cannot start");
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_, nullptr) > 0) {
                    continue;
                }
                sd_bus_wait(bus_, 20'000); // wakes at most 20 ms later to see stop_
            }
        });
    }
    ~FakeAuthority() {
        // The thread uses bus_, so it has to end before the connection is released.
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }

    // Takes effect from the next call whose reply is chosen; the atomic lets a test change it
    // while the thread is serving.
    void answer(Answer answer) { answer_ = answer; }
    // Returns a copy made under the lock, so a test can examine it while further calls are being
    // recorded.
    std::vector<Question> questions() {
        std::lock_guard lock(mutex_);
        return questions_;
    }

  private:
    // Runs on the serving thread, with the object given at registration as `self`. Message fields
    // can only be read in order: subject, action, details, flags. The trailing cancellation string
    // is left unread.
    static int check(sd_bus_message* call, void* self, sd_bus_error*) {
        auto* authority = static_cast<FakeAuthority*>(self);
        Question question;
        const char* kind = nullptr;
        sd_bus_message_enter_container(call, 'r', "sa{sv}");
        sd_bus_message_read(call, "s", &kind);
        question.subjectKind = kind;
        sd_bus_message_enter_container(call, 'a', "{sv}");
        while (sd_bus_message_enter_container(call, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(call, "s", &key);
            const std::string_view name(key);
            if (name == "pid") {
                sd_bus_message_read(call, "v", "u", &question.pid);
            } else if (name == "start-time") {
                sd_bus_message_read(call, "v", "t", &question.startTime);
            } else if (name == "uid") {
                sd_bus_message_read(call, "v", "i", &question.uid);
            } else {
                // An unknown value must still be consumed, because sd-bus refuses to leave a
                // container that has unread contents.
                sd_bus_message_skip(call, "v");
            }
            sd_bus_message_exit_container(call);
        }
        sd_bus_message_exit_container(call);
        sd_bus_message_exit_container(call);
        const char* action = nullptr;
        sd_bus_message_read(call, "s", &action);
        question.action = action;
        sd_bus_message_skip(call, "a{ss}");
        sd_bus_message_read(call, "u", &question.flags);
        {
            // Recorded before the reply goes out, so a caller that has its answer will find its
            // question in questions().
            std::lock_guard lock(authority->mutex_);
            authority->questions_.push_back(question);
        }
        switch (authority->answer_.load()) {
        case Answer::Authorized:
            // The number after the two flags is the count of detail entries: 0 here, and 1 for
            // Dismissed, followed by its key and value.
            return sd_bus_reply_method_return(call, "(bba{ss})", 1, 0, 0);
        case Answer::Challenge:
            return sd_bus_reply_method_return(call, "(bba{ss})", 0, 1, 0);
        case Answer::Dismissed:
            return sd_bus_reply_method_return(call, "(bba{ss})", 0, 0, 1, "polkit.dismissed",
                                              "true");
        case Answer::Refused:
            return sd_bus_reply_method_return(call, "(bba{ss})", 0, 0, 0);
        case Answer::Silence:
            // A positive result tells sd-bus that the call was handled, so it sends no error reply
            // of its own.
            return 1; // never answers
        }
        return 1;
    }

    // SD_BUS_VTABLE_UNPRIVILEGED lets the handler run without sd-bus first checking the caller's
    // privileges.
    static constexpr sd_bus_vtable kVtable[] = {SD_BUS_VTABLE_START(0),
                                                SD_BUS_METHOD("CheckAuthorization",
                                                              "(sa{sv})sa{ss}us", "(bba{ss})",
                                                              check, SD_BUS_VTABLE_UNPRIVILEGED),
                                                SD_BUS_VTABLE_END};

    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<Answer> answer_ = Answer::Authorized;
    std::mutex mutex_;
    std::vector<Question> questions_;
};

} // namespace tavrel::testing
