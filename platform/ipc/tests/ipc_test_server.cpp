// Test-only service: registers the name given on the command line, vends TestService (behind a
// protocol checker unless --no-checker), prints "ready" once registered and stops on SIGTERM.
//
//   ipc_test_server NAME [--user-id UID] [--no-checker] [--token-out TEXT --token-in TEXT]
//                        [--request-timeout MS]
//
// --user-id drops to that uid (and gid) before registering, as root only.
// --token-out / --token-in install a TokenDelegate sending one text and accepting the other.
#include "platform/ipc/protocol_checker.h"
#include "platform/ipc/server.h"
#include "platform/ipc/tests/test_protocol.h"
#include "platform/runloop/run_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string>
#include <unistd.h>

namespace {

using namespace tavrel;
using namespace tavrel::ipc;

// A negative userId or requestTimeout means the option was not given, which leaves 0 usable as a
// value for both.
struct Options {
    std::string name;
    long userId = -1;
    bool checker = true;
    std::string tokenOut;
    std::string tokenIn;
    bool tokens = false;
    long requestTimeout = -1;
};

// Takes the first argument as the name without looking at it, then reads options in any order.
// False makes main print the usage and exit with 2.
bool parse(int argc, char** argv, Options* options) {
    if (argc < 2) {
        return false;
    }
    options->name = argv[1];
    for (int index = 2; index < argc; ++index) {
        const std::string argument = argv[index];
        // An option that lacks its value matches no branch below and ends in the refusal: with
        // "NAME --user-id", index is 2 and argc 3, so hasValue is false.
        const bool hasValue = index + 1 < argc;
        if (argument == "--no-checker") {
            options->checker = false;
        } else if (argument == "--user-id" && hasValue) {
            options->userId = std::strtol(argv[++index], nullptr, 10);
        } else if (argument == "--request-timeout" && hasValue) {
            options->requestTimeout = std::strtol(argv[++index], nullptr, 10);
        } else if (argument == "--token-out" && hasValue) {
            options->tokenOut = argv[++index];
            options->tokens = true;
        } else if (argument == "--token-in" && hasValue) {
            options->tokenIn = argv[++index];
            options->tokens = true;
        } else {
            return false;
        }
    }
    return true;
}

// The groups go first and the uid last, since a process that has given up root may no longer
// change its groups. The chain stops at the first failure, so errno still tells main why.
bool dropTo(long userId) {
    const auto id = static_cast<uid_t>(userId);
    return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(id)) == 0 && setuid(id) == 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: %s NAME [--user-id UID] [--no-checker] "
                     "[--token-out TEXT --token-in TEXT] [--request-timeout MS]\n",
                     argv[0]);
        return 2;
    }
    if (options.userId >= 0 && !dropTo(options.userId)) {
        std::fprintf(stderr, "cannot drop to uid %ld: %s\n", options.userId, std::strerror(errno));
        return 1;
    }
    if (options.requestTimeout >= 0) {
        setDefaultRequestTimeout(std::chrono::milliseconds(options.requestTimeout));
    }
    // Declared before the signal source and the server, so it is destroyed after them; the SIGTERM
    // handler holds a reference to it.
    RunLoop loop;
    auto service = std::make_shared<testing::TestService>();
    std::shared_ptr<DistantObject> root = service;
    if (options.checker) {
        root = std::make_shared<ProtocolChecker>(service, testing::testProtocol());
    }
    // Stays null without token options, and the server is then registered with no delegate.
    std::shared_ptr<testing::TokenDelegate> delegate;
    if (options.tokens) {
        delegate = std::make_shared<testing::TokenDelegate>(
            testing::tokenFromText(options.tokenOut), testing::tokenFromText(options.tokenIn));
    }
    // Watched before "ready" is printed, so a parent that sends SIGTERM as soon as it reads that
    // line gets an orderly stop.
    SignalSource terminate = loop.watchSignal(SIGTERM, [&loop](int) { loop.stop(); });
    std::string error;
    std::unique_ptr<Server> server =
        Server::registerName(loop, options.name, root, delegate, &error);
    if (server == nullptr) {
        std::fprintf(stderr, "cannot register %s: %s\n", options.name.c_str(), error.c_str());
        return 1;
    }
    // Printed only once the name is registered, as a parent takes it as leave to connect. Standard
    // output to a pipe is buffered in blocks, so without the flush the line would stay here while
    // the loop runs.
    std::printf("ready\n");
    std::fflush(stdout);
    loop.run();
    return 0;
}
