// Internal to Connection: what a connection keeps on the run loop it is scheduled on. Loop
// thread only.
#pragma once

#include "platform/ipc/connection.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"

namespace tavrel::ipc {

struct Connection::LoopAttachment {
    FdSource source;
    // What the source watches now; changing it costs a system call, so only changes are made.
    IoEvents events = IoEvents::Readable;
    // Takes over the socket when the connection goes away off the loop's thread, so that the
    // descriptor number cannot be reused before the source is removed on the loop's thread.
    UniqueFd socket;
    // Ends the connection when a frame the peer started stays unfinished too long.
    Timer frameDeadline;
    // A pass of serveOnePass is queued on the loop; reading waits for it.
    bool continuationPosted = false;
    // A write of the calls queued by sendInvocationAsync is queued on the loop.
    bool queuedCallsFlushPosted = false;
    // Fails the calls sent without waiting whose time-out has passed; armed for the earliest.
    Timer asyncDeadline;
    Clock::TimePoint asyncDeadlineArmedFor;
};

} // namespace tavrel::ipc
