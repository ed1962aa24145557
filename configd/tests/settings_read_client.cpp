// Test-only client of the settings services, run by the daemon tests as a plain user (through
// setpriv):
//
//   settings_read_client SERVICE KEY
//
// Asks SERVICE for objectForKey: KEY and prints "answered" or "no answer".
#include "foundation/settingsclient/settings_client.h"

#include <cstdio>

using tavrel::KVQGlobalSettingsClient;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SERVICE KEY\n", argv[0]);
        return 2;
    }
    KVQGlobalSettingsClient client(argv[1]);
    std::printf("%s\n", client.objectForKeyIfAnswered(argv[2]) ? "answered" : "no answer");
    return 0;
}
