// A settings view's lock in a program of its own, over polkit, for the tests that run it as the
// plain user against polkitd: it prints "locked" or "unlocked" as the lock reports, clicks the
// lock on SIGUSR1 and ends on SIGTERM, or when the process that started it ends.
// Usage: polkit_lock_probe <right>
#include "desktop/common/authorization_lock.h"
#include "platform/runloop/run_loop.h"
#include "platform/security/polkit_authorization.h"

#include <chrono>
#include <csignal>
#include <iostream>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: polkit_lock_probe <right>\n";
        return 2;
    }
    // Ends with the test that started it; set here, as a change of user clears it.
    const pid_t parent = ::getppid();
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent || parent == 1) {
        return 1;
    }
    tavrel::RunLoop loop;
    // polkitd's first answers may be slow on a loaded test machine.
    auto polkit = std::make_shared<tavrel::security::PolkitAuthorization>(std::chrono::seconds(30));
    tavrel::app::AuthorizationLock lock(
        loop, polkit, argv[1],
        {[] { std::cout << "unlocked" << std::endl; }, [] { std::cout << "locked" << std::endl; }});
    const tavrel::SignalSource click = loop.watchSignal(SIGUSR1, [&lock](int) { lock.click(); });
    const tavrel::SignalSource end = loop.watchSignal(SIGTERM, [&loop](int) { loop.stop(); });
    lock.start();
    loop.run();
    return 0;
}
