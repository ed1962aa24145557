// A stand-in for the share helpers, installed in a test root's bundle as "Hatchway" and
// "Looseway": it reads one request in the helper's format, records it and its environment under
// the root, and answers the bytes the test left in "<root>/<name>.reply" ("die": no answer, exit
// status 3).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

extern char** environ;

namespace {

bool readAll(void* bytes, std::size_t length) {
    auto* at = static_cast<char*>(bytes);
    while (length > 0) {
        const ssize_t got = read(0, at, length);
        if (got <= 0) {
            return false;
        }
        at += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool readString(std::string& request) {
    std::uint32_t length = 0;
    if (!readAll(&length, sizeof length) || length > 4096) {
        return false;
    }
    std::string text(length, '\0');
    if (!readAll(text.data(), length)) {
        return false;
    }
    request.append(reinterpret_cast<char*>(&length), sizeof length);
    request += text;
    return true;
}

} // namespace

int main(int, char** argv) {
    const char* root = std::getenv("TAVREL_ROOT");
    if (root == nullptr) {
        return 4;
    }
    std::string name = argv[0];
    name = name.substr(name.find_last_of('/') + 1);
    const std::string base = std::string(root) + "/" + name;
    {
        std::ofstream environment(base + ".environment");
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment << *entry << "\n";
        }
    }
    std::string request;
    bool whole = false;
    if (name == "Hatchway") {
        whole = readString(request) && readString(request) && readString(request);
    } else {
        std::uint16_t volume = 0;
        whole = readString(request) && readAll(&volume, sizeof volume);
        request.append(reinterpret_cast<char*>(&volume), sizeof volume);
    }
    std::ofstream(base + ".request", std::ios::binary) << request;
    if (!whole) {
        return 5;
    }
    std::ifstream replyFile(base + ".reply", std::ios::binary);
    const std::string reply((std::istreambuf_iterator<char>(replyFile)),
                            std::istreambuf_iterator<char>());
    if (reply == "die") {
        return 3;
    }
    return write(1, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) ? 0 : 6;
}
