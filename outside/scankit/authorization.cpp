/*
 * Ties a request for a right to one running process and decides whether that process holds it. The
 * maker's pid and start time go into a form, and the checking side reads the start time again from
 * /proc and compares both with the caller. The right is not stored in the form: checkRight is
 * asked when a reference is created and again when a form is checked. The byte offsets used in
 * writing and in checking must change together.
 */
#include "outside/scankit/authorization.h"

#include "platform/security/authorization.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace scankit {

namespace {

// Exactly eight characters with no terminating zero, so it is copied and compared by its array
// bounds and not as a C string.
constexpr char kFormTag[8] = {'Q', 'D', 'M', 'A', 'u', 't', 'h', '1'};

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), which
// tells a process from a later one given the same id.
std::optional<std::uint64_t> processStartTime(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return std::nullopt;
    }
    char buffer[1024];
    const ssize_t count = ::read(file, buffer, sizeof buffer - 1);
    ::close(file);
    if (count <= 0) {
        return std::nullopt;
    }
    const std::string text(buffer, static_cast<std::size_t>(count));
    // The command name may hold anything, ")" included: fields start after the last one.
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    // With "7 (a) b) S 1 ...", the last ")" precedes " S", so this lands on the S. Each pass below
    // skips one space, 19 in all, to reach field 22. If the text stops at the ")", find starts
    // past its end and reports nothing found.
    std::size_t position = end + 2; // field 3 (state)
    for (int field = 3; field < 22; ++field) {
        position = text.find(' ', position);
        if (position == std::string::npos) {
            return std::nullopt;
        }
        ++position;
    }
    std::uint64_t value = 0;
    // Tells a start time of 0 from a field without digits.
    bool any = false;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
        value = value * 10 + static_cast<std::uint64_t>(text[position] - '0');
        any = true;
    }
    return any ? std::optional<std::uint64_t>(value) : std::nullopt;
}

// Width 4 turns 0x1234 into 00 00 12 34. The caller must make sure that offset + width fits in the
// form.
void putBigEndian(pl::Data& form, std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        form[offset + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    }
}

std::uint64_t getBigEndian(const pl::Data& form, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | form[offset + i];
    }
    return value;
}

} // namespace

std::optional<pl::Data> QDMAuthorizationRef::externalForm() const {
    return externalFormOfProcess(::getpid());
}

std::optional<pl::Data> externalFormOfProcess(pid_t pid) {
    const auto started = processStartTime(pid);
    if (!started) {
        return std::nullopt;
    }
    // Zero-filled first, so the gaps between the fields need no writing of their own.
    pl::Data form(kAuthorizationExternalFormSize, 0);
    std::copy(std::begin(kFormTag), std::end(kFormTag), form.begin());
    putBigEndian(form, 8, static_cast<std::uint32_t>(pid), 4);
    putBigEndian(form, 16, *started, 8);
    return form;
}

std::shared_ptr<QDMAuthorizationRef>
QDMAuthorization::createAuthorizationRefWithRightInteractionAllowed(std::string_view right,
                                                                    bool interactionAllowed) {
    const tavrel::ipc::PeerCredentials self = tavrel::ipc::ownCredentials();
    const auto status = tavrel::security::checkRight(
        right, {self.pid, self.uid, self.gid},
        interactionAllowed ? tavrel::security::Interaction::Allowed
                           : tavrel::security::Interaction::NotAllowed);
    // Any status other than Success gives null; the reference made below keeps just the name of
    // the right.
    if (status != tavrel::security::AuthorizationStatus::Success) {
        return nullptr;
    }
    return std::make_shared<QDMAuthorizationRef>(std::string(right));
}

bool authorizationExternalFormDataContainsRight(const pl::Data& form, std::string_view right,
                                                const tavrel::ipc::PeerCredentials& caller) {
    // The size test must come first: the tag comparison and the reads below rely on the bytes
    // being there.
    if (form.size() != kAuthorizationExternalFormSize ||
        !std::equal(std::begin(kFormTag), std::end(kFormTag), form.begin())) {
        return false;
    }
    // A pid can be reused, so the pid alone would let an old form match a later process. An
    // unreadable start time counts as a mismatch.
    const auto started = processStartTime(caller.pid);
    if (getBigEndian(form, 8, 4) != static_cast<std::uint32_t>(caller.pid) || !started ||
        getBigEndian(form, 16, 8) != *started) {
        return false;
    }
    return tavrel::security::checkRight(right, {caller.pid, caller.uid, caller.gid},
                                        tavrel::security::Interaction::NotAllowed) ==
           tavrel::security::AuthorizationStatus::Success;
}

} // namespace scankit
