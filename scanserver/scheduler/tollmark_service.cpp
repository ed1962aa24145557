// The scheduler's service: KVQTollmarkProtocol's calls, each checked against the caller's
// kernel-verified uid before it reaches the scheduler.
#include "clients/scanserver/tollmark_protocol.h"
#include "foundation/distantobject/connection_authenticator.h"
#include "foundation/logger/logger.h"
#include "platform/ipc/exception.h"
#include "platform/ipc/protocol_checker.h"
#include "scanserver/scheduler/tollmark.h"

#include <limits>

namespace tavrel::scheduler {
namespace {

// The largest call is one scan's name, identifier and schedule: a few hundred bytes. 64 KiB
// leaves ample room and keeps what a hostile caller can make the daemon buffer small.
constexpr std::size_t kMaxTollmarkFrame = 64 * 1024;
// What a caller other than root may hold: each task is a date in memory and a line in every
// listing. A week has 7 days; 96 times a day is a scan every quarter of an hour.
constexpr std::size_t kMaxDaysPerScan = 7;
constexpr std::size_t kMaxTimesPerScan = 96;
constexpr std::size_t kMaxScansPerUser = 128;
constexpr std::size_t kMaxTextLength = 1024;

// The exception name a refused caller gets. Malformed arguments use NSInvalidArgumentException
// instead, so a client can tell a denial from a bad call.
inline constexpr const char* kPermissionDenied = "NSGenericException";

// Throws, so a failed check ends the call before the scheduler has been touched; the callers rely
// on this and put no return after it.
[[noreturn]] void refuse(const std::string& selector, const std::string& why) {
    throw ns::Exception(kPermissionDenied, "-[KVQTollmark " + selector + "]: " + why);
}

[[noreturn]] void invalid(const std::string& selector, const std::string& why) {
    throw ns::Exception(ns::NSInvalidArgumentException, "-[KVQTollmark " + selector + "]: " + why);
}

class KVQTollmarkResponder final : public ipc::DistantObject {
  public:
    // Keeps a plain reference. The scheduler holds this responder through rootObject_, so the
    // scheduler has to outlive the calls served here.
    explicit KVQTollmarkResponder(KVQTollmark& scheduler) : scheduler_(scheduler) {}

    // Picks the branch by comparing the selector. A branch that changes one scan reads its
    // arguments first, then checks the caller, and calls the scheduler last, so a throw on the way
    // leaves the schedule as it was. The three queries at the end make no uid check.
    ipc::Argument invoke(const std::string& selector, ipc::Arguments arguments,
                         const ipc::CallContext& context) override {
        // The uid comes from the connection's context, not from the arguments, so the owner a
        // caller names in a call cannot change who it is taken for.
        const uid_t caller = context.caller.uid;
        if (selector == kReloadScheduledScans) {
            if (caller != 0) {
                // One-way: nobody hears an answer; the refusal is logged.
                tavrellogger_log(log::Level::Warning,
                                 "reloadScheduledScans refused for uid " + std::to_string(caller));
                return {};
            }
            scheduler_.reloadScheduledScans();
            return {};
        }
        if (selector == kScheduleScan) {
            return schedule(selector, arguments, caller);
        }
        if (selector == kRenameScan) {
            const std::string name = text(selector, arguments, 0);
            const std::string identifier = text(selector, arguments, 1);
            // An identifier with no entry passes this check, so the scheduler can be asked to
            // rename or unschedule a scan it does not know.
            requireOwner(selector, identifier, caller);
            scheduler_.renameScanWithIdentifier(name, identifier);
            return {};
        }
        if (selector == kUnscheduleScan) {
            const std::string identifier = text(selector, arguments, 0);
            requireOwner(selector, identifier, caller);
            return scheduler_.unscheduleScanWithIdentifier(identifier);
        }
        if (selector == kScanIsScheduled) {
            return scheduler_.scanIsScheduled(text(selector, arguments, 0));
        }
        if (selector == kScheduledScanList) {
            pl::Array lines;
            // The loop keeps the returned vector alive until it ends, so its strings can be moved
            // out instead of copied.
            for (std::string& line : scheduler_.scheduledScanList()) {
                lines.emplace_back(std::move(line));
            }
            return pl::Value(std::move(lines));
        }
        if (selector == kNextScheduledScanDate) {
            const auto date = scheduler_.nextScheduledScanDate();
            if (!date) {
                // An empty answer stands for "no scan is due", which lets a client tell it from a
                // date.
                return {};
            }
            return pl::Date::fromTimePoint(*date);
        }
        invalid(selector, "not a method of the scheduler");
    }

  private:
    // The checks run from shape to rights to quantity: argument types for any caller, then, unless
    // the caller is root, the named owner, the identifier's present owner and the limits.
    ipc::Argument schedule(const std::string& selector, const ipc::Arguments& arguments,
                           uid_t caller) {
        const std::string name = text(selector, arguments, 0);
        const std::string identifier = text(selector, arguments, 1);
        // A missing argument and one that is not an integer both end as nullopt, and so get the
        // same refusal below.
        const auto owner = arguments.size() > 2 ? arguments[2].value().ifInteger() : std::nullopt;
        if (!owner || *owner < std::numeric_limits<std::int32_t>::min() ||
            *owner > std::numeric_limits<std::int32_t>::max()) {
            invalid(selector, "the owner is not a 32-bit number");
        }
        // The range check above makes the narrowing lossless. The owner travels as a signed
        // number, so a uid in the upper half arrives negative: -2 becomes 4294967294.
        const auto ownerUID = static_cast<uid_t>(static_cast<std::int32_t>(*owner));
        // Both pointers refer into the arguments, which live until the call returns; null means
        // missing or not an array.
        const pl::Array* days = arguments.size() > 3 ? arguments[3].value().ifArray() : nullptr;
        const pl::Array* times = arguments.size() > 4 ? arguments[4].value().ifArray() : nullptr;
        if (days == nullptr || times == nullptr) {
            invalid(selector, "days and times must be arrays");
        }
        if (caller != 0) {
            if (ownerUID != caller) {
                refuse(selector, "only root may schedule a scan for another user");
            }
            // Naming oneself as owner is not enough: without this check a caller could pass its
            // own uid with an identifier that another user's scan holds, and replace that scan.
            requireOwner(selector, identifier, caller);
            // Counts array elements, so a repeated day or time counts again. At the limits one
            // scan has 7 * 96 = 672 pairs of day and time.
            if (days->size() > kMaxDaysPerScan || times->size() > kMaxTimesPerScan) {
                invalid(selector, "too many days or times");
            }
            // Rescheduling an identifier that is already held adds no entry, so a user at the
            // limit can still change existing scans. A new identifier is accepted while the user
            // holds 127 and refused at 128.
            if (!scheduler_.scanEntries().contains(identifier) &&
                scansOwnedBy(caller) >= kMaxScansPerUser) {
                refuse(selector, "too many scheduled scans for uid " + std::to_string(caller));
            }
        }
        return scheduler_.scheduleScanWithName(name, identifier, ownerUID, *days, *times);
    }

    // Root, or the owner of the scan the identifier names; an identifier nobody holds is free.
    void requireOwner(const std::string& selector, const std::string& identifier,
                      uid_t caller) const {
        // Root passes before the lookup, whoever holds the identifier.
        if (caller == 0) {
            return;
        }
        const auto found = scheduler_.scanEntries().find(identifier);
        if (found != scheduler_.scanEntries().end() && found->second.ownerUID_ != caller) {
            refuse(selector, "the scan belongs to another user");
        }
    }

    // Walks the scheduler's entries afresh at each call, so there is no separate counter to keep
    // in step with reloads and unschedulings. Entries that root scheduled for this user count too.
    std::size_t scansOwnedBy(uid_t user) const {
        std::size_t count = 0;
        for (const auto& [identifier, entry] : scheduler_.scanEntries()) {
            count += entry.ownerUID_ == user ? 1 : 0;
        }
        return count;
    }

    // Reads one argument as a string and returns a copy. The limit is in bytes, not characters,
    // and holds for root as well: 1024 bytes pass, 1025 are refused. The index counts from 0 but
    // the message from 1, so index 0 is reported as argument 1.
    static std::string text(const std::string& selector, const ipc::Arguments& arguments,
                            std::size_t index) {
        const std::string* value =
            index < arguments.size() ? arguments[index].value().ifString() : nullptr;
        if (value == nullptr) {
            invalid(selector, "argument " + std::to_string(index + 1) + " is not a text");
        }
        if (value->size() > kMaxTextLength) {
            invalid(selector, "argument " + std::to_string(index + 1) + " is too long");
        }
        return *value;
    }

    KVQTollmark& scheduler_;
};

} // namespace

// The error pointer must not be null, since the second-call branch writes through it. That branch
// leaves the running service untouched.
bool KVQTollmark::publish(std::string_view name, std::string* error) {
    affinity_.check();
    if (connection_) {
        *error = "already published";
        return false;
    }
    authenticator_ = std::make_shared<KVQConnectionAuthenticator>();
    // The checker stands between the connection and the responder and is given the protocol's
    // description; the responder still validates argument types and sizes itself.
    rootObject_ = std::make_shared<ipc::ProtocolChecker>(
        std::make_shared<KVQTollmarkResponder>(*this), KVQTollmarkProtocol());
    connection_ = ipc::Server::registerName(loop_, name, rootObject_, authenticator_, error);
    // After a failed registration connection_ stays null, so isPublished() remains false and
    // publish may be tried again; the retry replaces the authenticator and root object made here.
    if (!connection_) {
        return false;
    }
    // The service's calls run on this same thread, so none is handled between the registration and
    // this line.
    connection_->setMaxIncomingFrame(kMaxTollmarkFrame);
    return true;
}

} // namespace tavrel::scheduler
