// tavrel-update-server: serves a folder over loopback HTTP (or HTTPS with a certificate made at
// start and signed by a CA written next to it) for demonstrations and hand runs of the update
// daemon. Prints the origin, then serves until SIGINT or SIGTERM.
//
// Usage: tavrel-update-server <folder> [port] [--tls <folder for ca.pem>] [--proxy]
#include "autoupdate/testserver/update_test_server.h"
#include "autoupdate/testsupport/test_pki.h"
#include "platform/posix/command_line.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "usage: tavrel-update-server <folder> [port] [--tls <folder>] [--proxy]\n"
    "Serves the folder over loopback HTTP (HTTPS with --tls, which writes its authority's ca.pem\n"
    "into the folder given) until SIGINT or SIGTERM; prints the origin first.\n";

// Its two options; any other word is the folder, the port or --tls's folder.
bool takes(std::string_view argument) {
    return !argument.starts_with('-') || argument == "--tls" || argument == "--proxy";
}

} // namespace

int main(int argc, char** argv) {
    using namespace tavrel::updateserver;
    if (const auto status = tavrel::answerCommandLine(argc, argv, kUsage, takes)) {
        return *status;
    }
    if (argc < 2) {
        static_cast<void>(std::fwrite(kUsage.data(), 1, kUsage.size(), stderr));
        return tavrel::kExitUsage;
    }
    ServerOptions options;
    options.folder = argv[1];
    std::string caFolder;
    for (int index = 2; index < argc; ++index) {
        if (std::strcmp(argv[index], "--tls") == 0 && index + 1 < argc) {
            caFolder = argv[++index];
        } else if (std::strcmp(argv[index], "--proxy") == 0) {
            options.proxy = true;
        } else {
            options.port = static_cast<std::uint16_t>(std::atoi(argv[index]));
        }
    }
    std::unique_ptr<tavrel::updatetest::TestPki> pki;
    if (!caFolder.empty()) {
        pki = std::make_unique<tavrel::updatetest::TestPki>();
        options.tls = issueLoopbackIdentity(pki->root().certificate.get(), pki->root().key.get());
        std::ofstream(caFolder + "/ca.pem") << pki->root().pem();
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    UpdateTestServer server(options);
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    std::printf("%s\n", server.origin().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
