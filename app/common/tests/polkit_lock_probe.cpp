// A settings view's lock in a program of its own, over polkit, for the tests that run it as the
// plain user against polkitd: it prints "locked" or "unlocked" as the lock reports, clicks the
// lock on SIGUSR1 and ends on SIGTERM.
// Usage: polkit_lock_probe <right>
#include "app/common/authorization_lock.h"
#include "platform/runloop/run_loop.h"
#include "platform/security/polkit_authorization.h"

#include <chrono>
#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: polkit_lock_probe <right>\n";
        return 2;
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
