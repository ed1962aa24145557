// Fixtures for the notification tests: folder listings, bound sockets, a pid that no process
// has. Test code only.
#pragma once

#include "platform/posix/unique_fd.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::notify::testing {

// Names in `directory`; none when it does not exist.
inline std::set<std::string> namesIn(const std::string& directory) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        names.insert(entry.path().filename());
    }
    return names;
}

inline sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path) << path;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A datagram socket bound at `path`, non-blocking.
inline UniqueFd bindDatagramSocket(const std::string& path) {
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd);
    sockaddr_un address = socketAddress(path);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << path << ": " << std::strerror(errno);
    return fd;
}

// Leaves a socket file at `path` that nobody listens on any more.
inline void leaveDeadSocket(const std::string& path) {
    bindDatagramSocket(path);
}

// The pid of a child that has exited and been reaped.
inline pid_t deadPid() {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    EXPECT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return pid;
}

// How many datagrams a socket's queue holds before it refuses more (the kernel takes one beyond).
inline int maxDatagramQueue() {
    int queueLength = 10;
    std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> queueLength;
    return queueLength;
}

// Number of datagrams waiting on `fd`, taking them.
inline int drain(int fd) {
    char byte = 0;
    int count = 0;
    while (recv(fd, &byte, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
        ++count;
    }
    return count;
}

} // namespace tavrel::notify::testing
