// nqx-reference-server: the reference lookup server as a program, for the demo and the daemon
// tests. Usage: nqx-reference-server <script.plist>
//
// The script is an XML property list dictionary:
//   domain (string), address (string, loopback), dnsPort / httpPort (integers, 0 = any),
//   dnsFault / httpFault (strings, the server-wide fault), pingAnswer / feedbackAnswer,
//   hosts (dictionary name -> address), rules (dictionary key -> answer string, or dictionary
//   {answer, dnsFault, httpFault, delayMs}).
// Prints "dns <port>" and "http <port>" once listening, then one line per query:
// "<transport> <source> <time> <name>". Stops on SIGINT or SIGTERM.
//
// Threads: the main thread prints the queries; the server runs on its own thread.
#include "livelookup/testserver/reference_server.h"
#include "livelookup/testserver/script.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_stop_signal(int) {
    stop_requested = 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::printf("usage: nqx-reference-server <script.plist>\n");
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: nqx-reference-server <script.plist>\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::string error;
    std::optional<testserver::Script> script = testserver::parseScript(text, &error);
    if (!file || !script) {
        std::fprintf(stderr, "nqx-reference-server: %s: %s\n", argv[1],
                     file ? error.c_str() : "cannot be read");
        return 1;
    }
    testserver::ReferenceServer server(script->options);
    server.setServerDnsFault(script->dns_fault);
    server.setServerHttpFault(script->http_fault);
    for (const auto& [key, rule] : script->rules) {
        server.setRule(key, rule);
    }
    if (!server.start(&error)) {
        std::fprintf(stderr, "nqx-reference-server: %s\n", error.c_str());
        return 1;
    }
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    std::printf("dns %d\nhttp %d\n", server.dnsPort(), server.httpPort());
    std::fflush(stdout);
    std::size_t printed = 0;
    while (stop_requested == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<testserver::QueryRecord> queries = server.queries();
        for (; printed < queries.size(); ++printed) {
            const testserver::QueryRecord& query = queries[printed];
            std::printf("%s %s %.6f %s\n", query.transport.c_str(), query.source.c_str(),
                        query.time, query.name.c_str());
        }
        std::fflush(stdout);
    }
    server.stop();
    return 0;
}
