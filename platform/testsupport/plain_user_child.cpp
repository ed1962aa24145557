/*
 * Forks a child that gives up root for good, runs the caller's body and reports through a pipe
 * when the body is ready. The parent blocks on that pipe, so a pid it returns belongs to a child
 * that has reached its ready point. That child then belongs to the caller, who ends it with
 * stopChild.
 */
#include "platform/testsupport/plain_user_child.h"

#include "platform/testsupport/testsupport.h"

#include <csignal>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::testing {

pid_t startAsPlainUser(const std::function<void(const std::function<void()>& ready)>& body,
                       const std::function<void()>& asRoot) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (asRoot) {
            asRoot();
        }
        // Groups go first and the user id last, since dropping the user id takes away the right to
        // change the others. Setting the saved ids as well leaves no way back to root.
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(kPlainUserId, kPlainUserId, kPlainUserId) != 0 ||
            ::setresuid(kPlainUserId, kPlainUserId, kPlainUserId) != 0) {
            ::_exit(250);
        }
        body([fd = ready[1]] { (void)!::write(fd, "r", 1); });
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // One byte means ready. If the child ends first, its write end closes and read returns 0. The
    // wait has no limit, so the body has to call ready or end.
    const bool started = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) {
        if (pid > 0) {
            stopChild(pid);
        }
        return -1;
    }
    return pid;
}

void stopChild(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace tavrel::testing
