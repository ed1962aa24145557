// The transfer tests' fixture: a test root with the daemon's bundle version and a CA bundle of
// the test PKI, a loopback update server serving a folder, and one call of gw_url_get with its
// out-words.
#pragma once

#include "autoupdate/cidsync/kbqmaa.h"
#include "autoupdate/cidsync/transfer_mac_key.h"
#include "autoupdate/stream/kvq_read_stream.h"
#include "autoupdate/testserver/update_test_server.h"
#include "autoupdate/testsupport/test_pki.h"
#include "autoupdate/url/gw_url.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace tavrel::autoupdate::transfertest {

// Preset for error words, so that a test can tell a word the call left alone from one it set, 0
// included.
inline constexpr std::uint32_t kUnset = 99;

// The results of one get call; the error words stay at kUnset unless gw_url_get changes them.
struct Outcome {
    std::uint8_t result = 0;
    std::uint8_t cancelled = 0;
    std::uint32_t downloadError = kUnset;
    std::uint32_t copyError = kUnset;
};

// The arguments of one get call, with defaults so that a test names only what it cares about. The
// destination is missing because get always uses the fixture's own.
struct Call {
    std::string source{};
    std::string user{};
    std::string password{};
    // Borrowed, not owned: the dictionary has to outlive the get call.
    const pl::Dictionary* proxy = nullptr;
    std::uint32_t mac = 0;
    std::uint32_t size = 0;
    std::uint8_t http = 1;
    // Turned round on the way in: 0 asks gw_url_get to keep the source's times, and other values
    // do not.
    std::uint8_t times = 1;
    std::function<int(std::uint32_t)> progress{}; // empty: never cancels
};

// A file that is missing or cannot be opened reads as "", the same as an empty one.
inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Creates the parent folders first and replaces a file that is already there.
inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Repeatable content in which misplaced blocks show. Within 4096 bytes it repeats every 253, and
// each new block moves on by one more: byte 4096 is (28672 + 1) % 253 = 84, where byte 0 is 0.
inline std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index) {
        bytes[index] = static_cast<char>((index * 7 + index / 4096) % 253);
    }
    return bytes;
}

// Uses the key from transferMACKey(), so the result can serve as Call::mac for the same bytes.
inline std::uint32_t macOf(const std::string& bytes) {
    return kbqmaa_of(transferMACKey(),
                     {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

class TransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gw_url_forget_authentication();
        writeBytes(root_.path() + "/Library/Tavrel Anti-Virus/TavrelAutoUpdate.app/Contents/"
                                  "Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleVersion</key><string>8.0.1</string></dict></plist>\n");
        writeBytes(root_.path() + "/etc/ssl/certs/ca-certificates.crt", pki().root().pem());
        std::filesystem::create_directories(served());
        server_ = startServer({});
    }
    // The stall limit outlives a single test, so the default is put back for the next one.
    void TearDown() override { KVQCFReadStreamSetStallLimit(kKVQStreamStallLimit); }

    // Made at first use and shared by the tests of the process, so the root certificate written in
    // SetUp and the PKI a test asks for are the same.
    static const updatetest::TestPki& pki() {
        static const updatetest::TestPki made;
        return made;
    }

    std::string served() const { return root_.path() + "/served"; }
    std::string destinationPath() const { return root_.path() + "/fetched"; }
    std::string destination() const { return gw_url_file_url(destinationPath(), false); }

    // Serves the fixture's folder whatever folder the options name. EXPECT is used because ASSERT
    // needs a function returning void, so a server that failed to start is still returned.
    std::unique_ptr<updateserver::UpdateTestServer>
    startServer(updateserver::ServerOptions options) {
        options.folder = served();
        auto server = std::make_unique<updateserver::UpdateTestServer>(options);
        std::string error;
        EXPECT_TRUE(server->start(&error)) << error;
        return server;
    }

    Outcome get(const Call& call) {
        Outcome outcome;
        // Captures nothing and finds the test's function through the context pointer. Calling an
        // empty std::function would throw, so an empty one answers 0 here.
        auto trampoline = [](std::uint32_t count, void* context) {
            const auto* progress = static_cast<const std::function<int(std::uint32_t)>*>(context);
            return *progress ? (*progress)(count) : 0;
        };
        // Hands in the kUnset presets, so that words the call does not touch come back as 99.
        GWUrlOutcome got{.downloadError = outcome.downloadError, .copyError = outcome.copyError};
        outcome.result = gw_url_get(
            {.source = call.source,
             .destination = destination(),
             .http = call.http != 0,
             .user = call.user,
             .password = call.password,
             .proxy = call.proxy,
             .keepSourceTimes = call.times == 0,
             .expectedMAC = call.mac,
             .expectedSize = call.size,
             .progress = trampoline,
             .progressContext = const_cast<std::function<int(std::uint32_t)>*>(&call.progress)},
            got);
        outcome.cancelled = got.cancelled ? 1 : 0;
        outcome.downloadError = got.downloadError;
        outcome.copyError = got.copyError;
        return outcome;
    }

    testing::ScopedRoot root_;
    // Declared after root_, so the server is destroyed before the root whose folder it serves.
    std::unique_ptr<updateserver::UpdateTestServer> server_;
};

} // namespace tavrel::autoupdate::transfertest
