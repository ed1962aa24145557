// Process-wide request and reply time-outs, copied into every connection made afterwards (each
// connection can then change its own). 10 s until a program sets otherwise.
//
// Request time-out: how long writing a request (or a reply) may wait for the peer to make room.
// Reply time-out: how long a caller waits for the reply, in all, from the moment it sent the
// call: nested calls the peer makes into the caller while it waits do not extend it.
// Either expiring raises NSPortTimeoutException and closes the connection.
#pragma once

#include <chrono>
#include <string>

namespace tavrel::ipc {

using Timeout = std::chrono::milliseconds;

inline constexpr Timeout kDefaultTimeout = std::chrono::seconds(10);

// Any thread.
Timeout defaultRequestTimeout();
Timeout defaultReplyTimeout();
void setDefaultRequestTimeout(Timeout timeout);
void setDefaultReplyTimeout(Timeout timeout);

// "250 ms", for messages.
std::string timeoutText(Timeout timeout);

} // namespace tavrel::ipc
