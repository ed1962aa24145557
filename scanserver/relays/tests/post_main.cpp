// relays-test-post <name> <object> [<key> <value>]...: posts one distributed notification with
// string values, as whoever runs it (the tests run it as a plain user). Test code.
#include "platform/notify/distributed_center.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3 || argc % 2 != 1) {
        std::fprintf(stderr, "usage: relays-test-post name object [key value]...\n");
        return 2;
    }
    pl::Dictionary userInfo;
    for (int index = 3; index + 1 < argc; index += 2) {
        userInfo[argv[index]] = pl::Value(argv[index + 1]);
    }
    std::string error;
    // A centre without observers only posts; it needs no run loop.
    tavrel::RunLoop loop;
    tavrel::notify::DistributedNotificationCenter center(loop);
    if (!center.post(argv[1], argv[2], userInfo, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
