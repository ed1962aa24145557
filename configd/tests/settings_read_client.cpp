// Test-only client of the settings services, run by the daemon tests as another user (through
// setpriv):
//
//   settings_read_client SERVICE KEY [VALUE]
//
// With VALUE, first writes it (a string) as KEY with the desktop application's sender. Then asks
// SERVICE for objectForKey: KEY, which the service answers after the one-way write on the same
// connection, and prints "answered" or "no answer".
#include "foundation/settingsclient/settings_client.h"

#include <cstdio>

using tavrel::KVQGlobalSettingsClient;

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s SERVICE KEY [VALUE]\n", argv[0]);
        return 2;
    }
    KVQGlobalSettingsClient client(argv[1]);
    if (argc == 4) {
        client.setObjectForKeySender(pl::Value(argv[3]), argv[2], "com.tavrel.component.gui");
    }
    std::printf("%s\n", client.objectForKeyIfAnswered(argv[2]) ? "answered" : "no answer");
    return 0;
}
