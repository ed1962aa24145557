// What the two share helpers, Hatchway and Looseway, do alike on the daemon's socket: take their
// protocol descriptors off 0 and 1, read a request exactly, write a reply exactly. A failed or
// short transfer ends the helper through errx with the text "read" or "write" and the exit status
// errno or 32, as the daemon expects of them.
// Not for: the requests' contents.
#pragma once

#include <cstddef>

namespace tavrel::sharemounts {

struct ProtocolDescriptors {
    int in = -1;
    int out = -1;
};

// Duplicates descriptors 0 and 1 for the protocol and puts "/dev/null" in their places (or
// closes them), so that nothing printed on the way reaches the daemon's socket.
ProtocolDescriptors takeProtocolDescriptors();

void readExactly(int fd, void* bytes, std::size_t length);
void writeExactly(int fd, const void* bytes, std::size_t length);

} // namespace tavrel::sharemounts
