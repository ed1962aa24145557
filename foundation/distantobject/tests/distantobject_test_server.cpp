// Test-only service: registers the name given on the command line and vends TestService (with no
// protocol checker, so that it would answer what the client must refuse to send), prints "ready"
// once registered, and stops on SIGTERM.
//
//   distantobject_test_server NAME [--tokens suite|wrong-kind|other-boot] [--post NOTIFICATION]
//
// --tokens suite (the default): KVQConnectionAuthenticator. wrong-kind: replies carry the client
// kind of token and requests must too. other-boot: the suite's tokens of another boot time.
// --post: posts that distributed notification once registered, as the settings daemon does.
#include "foundation/distantobject/profile_data.h"
#include "foundation/distantobject/tests/counting_authenticator.h"
#include "platform/ipc/server.h"
#include "platform/ipc/tests/test_protocol.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/run_loop.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace {

using tavrel::KVQProfileDataForBootTime;
using tavrel::KVQProfileKind;
using tavrel::systemBootTime;
using tavrel::systemProfileData;
using tavrel::distantobject_testing::CountingAuthenticator;
using tavrel::ipc::testing::TestService;
using tavrel::ipc::testing::TokenDelegate;

struct Options {
    std::string name;
    std::string tokens = "suite";
    std::string notification;
};

bool parse(int argc, char** argv, Options* options) {
    if (argc < 2) {
        return false;
    }
    options->name = argv[1];
    for (int index = 2; index + 1 < argc; index += 2) {
        const std::string argument = argv[index];
        if (argument == "--tokens") {
            options->tokens = argv[index + 1];
        } else if (argument == "--post") {
            options->notification = argv[index + 1];
        } else {
            return false;
        }
    }
    return argc % 2 == 0;
}

std::shared_ptr<tavrel::ipc::ConnectionDelegate>
makeDelegate(const std::string& tokens, std::shared_ptr<std::atomic<int>> accepted) {
    if (tokens == "suite") {
        return std::make_shared<CountingAuthenticator>(std::move(accepted));
    }
    if (tokens == "wrong-kind") {
        return std::make_shared<TokenDelegate>(systemProfileData(), systemProfileData());
    }
    if (tokens == "other-boot") {
        const double otherBoot = systemBootTime() + 1.0;
        return std::make_shared<TokenDelegate>(
            KVQProfileDataForBootTime(KVQProfileKind::Client, otherBoot),
            KVQProfileDataForBootTime(KVQProfileKind::System, otherBoot));
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: %s NAME [--tokens suite|wrong-kind|other-boot] "
                     "[--post NOTIFICATION]\n",
                     argv[0]);
        return 2;
    }
    auto accepted = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<tavrel::ipc::ConnectionDelegate> delegate =
        makeDelegate(options.tokens, accepted);
    if (delegate == nullptr) {
        std::fprintf(stderr, "unknown token mode %s\n", options.tokens.c_str());
        return 2;
    }
    tavrel::RunLoop loop;
    tavrel::SignalSource terminate = loop.watchSignal(SIGTERM, [&loop](int) { loop.stop(); });
    std::string error;
    std::unique_ptr<tavrel::ipc::Server> server = tavrel::ipc::Server::registerName(
        loop, options.name, std::make_shared<TestService>(accepted), delegate, &error);
    if (server == nullptr) {
        std::fprintf(stderr, "cannot register %s: %s\n", options.name.c_str(), error.c_str());
        return 1;
    }
    if (!options.notification.empty() &&
        !tavrel::notify::DistributedNotificationCenter::defaultCenter().post(options.notification,
                                                                             {}, {}, &error)) {
        std::fprintf(stderr, "cannot post %s: %s\n", options.notification.c_str(), error.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    loop.run();
    return 0;
}
