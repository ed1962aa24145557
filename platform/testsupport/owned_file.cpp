/*
 * Prepares files whose owner and mode a test chooses, and finds a second user to own them. A test
 * asks otherUser first and can pass the answer as the owner to writeFileWithOwner.
 */
#include "platform/testsupport/owned_file.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tavrel::testing {

void writeFileWithOwner(const std::string& path, std::string_view bytes, uid_t owner, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        // The inner scope closes the stream before the mode and owner change. An existing file is
        // emptied first.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            throw std::system_error(errno, std::generic_category(), "cannot write " + path);
        }
    }
    // The mode is set explicitly because the one given at creation is narrowed by the umask.
    if (::chmod(path.c_str(), mode) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod " + path);
    }
    // A group of -1 leaves the file's group as it is.
    if (owner != ::geteuid() && ::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
        throw std::system_error(errno, std::generic_category(), "chown " + path);
    }
}

std::optional<uid_t> otherUser() {
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    const passwd* nobody = ::getpwnam("nobody");
    // A system without a "nobody" account gives nullopt, just as a run without root does.
    return nobody != nullptr ? std::optional(nobody->pw_uid) : std::nullopt;
}

} // namespace tavrel::testing
