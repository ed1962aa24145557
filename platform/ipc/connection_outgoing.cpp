#include "platform/ipc/connection.h"
#include "platform/ipc/exception.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/message.h"
#include "platform/ipc/proxy.h"
#include "platform/posix/thread_slot.h"
#include "platform/runloop/serving_thread.h"

#include <cstdio>
#include <stdexcept>

// Sending: calls, replies, exception replies and releases.

namespace tavrel::ipc {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A batching connection writes the calls it sends without waiting at the end of the loop's pass,
// or as soon as this much waits: a burst of large ones never piles up towards the queue's bound
// within one pass.
constexpr std::size_t kQueuedCallsWriteFrom = 64 * 1024;

// What the thread's last message left for the next one to reuse: the call's message
// (message.h), which holds no arguments between calls, and the frame bytes, which the output
// queue copies and so leaves with their room. A frame of a kilobyte or more is not taken from
// glibc's per-thread cache: each new one made malloc sweep its small free blocks. A message sent
// late in the thread's teardown, after the slot is gone, builds its own.
struct SendScratch {
    pl::Value callMessage;
    std::vector<std::uint8_t> frame;
};

// Room the thread's frame keeps between messages: more than any call or reply of the web road,
// little beside the thread's stack.
constexpr std::size_t kKeptFrameRoom = 64 * 1024;

// The thread's frame buffer, or `own` once the thread's slots are gone.
std::vector<std::uint8_t>& frameBuffer(std::vector<std::uint8_t>& own) {
    SendScratch* scratch = threadSlot<SendScratch>();
    return scratch != nullptr ? scratch->frame : own;
}

// After the queue took the frame: a rare large one does not stay with the thread.
void trimFrameBuffer(std::vector<std::uint8_t>& frame) {
    if (frame.capacity() > kKeptFrameRoom) {
        std::vector<std::uint8_t>().swap(frame);
    }
}

} // namespace

Argument Connection::sendInvocation(std::uint64_t target, const std::string& selector,
                                    Arguments arguments, Delivery delivery) {
    const std::shared_ptr<Connection> self = shared_from_this();
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> ownFrame;
    std::vector<std::uint8_t>& frame = frameBuffer(ownFrame);
    encodeCall(target, selector, arguments, delivery, &sequence, frame);
    if (delivery == Delivery::OneWay) {
        sendRequestFrame(frame, selector);
        return {};
    }

    checkBlockingCall("two-way call", selector, replyTimeout());
    PendingReply slot;
    {
        std::lock_guard lock(mutex_);
        pending_.emplace(sequence, &slot);
    }
    struct SlotGuard {
        Connection& connection;
        std::uint64_t sequence;
        ~SlotGuard() {
            std::lock_guard lock(connection.mutex_);
            connection.pending_.erase(sequence);
        }
    } guard{*this, sequence};

    sendRequestFrame(frame, selector);
    Message reply = waitForReply(slot);
    return resultOfReply(reply, selector);
}

std::vector<CallOutcome> Connection::sendInvocations(std::uint64_t target,
                                                     std::vector<Invocation> calls) {
    const std::shared_ptr<Connection> self = shared_from_this();
    std::vector<CallOutcome> outcomes(calls.size());
    // Each waiting call's slot, at an address that stays while the replies come.
    std::vector<PendingReply> slots(calls.size());
    std::vector<std::uint64_t> sequences;
    struct SlotsGuard {
        Connection& connection;
        const std::vector<std::uint64_t>& sequences;
        ~SlotsGuard() {
            std::lock_guard lock(connection.mutex_);
            for (const std::uint64_t sequence : sequences) {
                connection.pending_.erase(sequence);
            }
        }
    } guard{*this, sequences};

    if (!calls.empty()) {
        checkBlockingCall("two-way calls", calls.front().selector, replyTimeout());
    }
    std::size_t sent = 0;
    for (; sent < calls.size(); ++sent) {
        try {
            std::uint64_t sequence = 0;
            std::vector<std::uint8_t> ownFrame;
            std::vector<std::uint8_t>& frame = frameBuffer(ownFrame);
            encodeCall(target, calls[sent].selector, calls[sent].arguments, Delivery::TwoWay,
                       &sequence, frame);
            {
                std::lock_guard lock(mutex_);
                pending_.emplace(sequence, &slots[sent]);
            }
            sequences.push_back(sequence);
            sendRequestFrame(frame, calls[sent].selector);
        } catch (const ns::Exception& failure) {
            // This call and every later one fail alike; those already sent are still answered,
            // and their replies must find their waiters.
            for (std::size_t unsent = sent; unsent < calls.size(); ++unsent) {
                outcomes[unsent].exception = failure;
            }
            if (sequences.size() > sent) {
                ++sent; // it was written, or the connection died while writing it
            }
            break;
        }
    }
    for (std::size_t waiting = 0; waiting < sent; ++waiting) {
        try {
            Message reply = waitForReply(slots[waiting]);
            outcomes[waiting].result = resultOfReply(reply, calls[waiting].selector);
            outcomes[waiting].exception.reset();
        } catch (const ns::Exception& failure) {
            outcomes[waiting].exception = failure;
        }
    }
    return outcomes;
}

void Connection::sendInvocationAsync(std::uint64_t target, const std::string& selector,
                                     Arguments arguments, Timeout timeout, const void* owner,
                                     CallCompletion completion) {
    if (!isScheduled() || !onHomeThread()) {
        throw std::logic_error("a call is sent without waiting only from the thread of the loop "
                               "its connection is scheduled on");
    }
    const std::shared_ptr<Connection> self = shared_from_this();
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> ownFrame;
    std::vector<std::uint8_t>& frame = frameBuffer(ownFrame);
    encodeCall(target, selector, arguments, Delivery::TwoWay, &sequence, frame);
    const Clock::TimePoint deadline = RunLoop::current()->now() + timeout;
    {
        std::lock_guard lock(mutex_);
        // Before the request goes out, so that the reply finds its call however soon it comes.
        asyncCalls_.emplace(sequence,
                            AsyncCall{owner, selector, std::move(completion), timeout, deadline});
    }
    armAsyncDeadline(deadline);
    // Never waits for room: the loop writes what the socket does not take. A batching
    // connection writes small calls only at the end of the loop's pass, all in one write (a
    // flood of lookups or scans then costs a system call per batch, not per call).
    std::uint64_t ticket = 0;
    const OutputQueue::Status status = output_.queue(
        socket_.get(), frame, &ticket, batchesCallsSentWithoutWaiting_ ? kQueuedCallsWriteFrom : 0);
    trimFrameBuffer(frame);
    if (status == OutputQueue::Status::Pending) {
        if (batchesCallsSentWithoutWaiting_) {
            postQueuedCallsFlush();
        } else {
            refreshLoopEvents();
        }
        return;
    }
    if (status == OutputQueue::Status::Written) {
        return;
    }
    // The caller hears of this failure here, so the completion must not tell it again.
    {
        std::lock_guard lock(mutex_);
        asyncCalls_.erase(sequence);
    }
    const std::string reason = status == OutputQueue::Status::Overflow
                                   ? "the peer does not read what is sent to it"
                                   : output_.error();
    die(reason);
    throw ns::Exception(ns::NSInvalidSendPortException, "cannot send " + selector + ": " + reason);
}

void Connection::encodeCall(std::uint64_t target, const std::string& selector, Arguments& arguments,
                            Delivery delivery, std::uint64_t* sequence,
                            std::vector<std::uint8_t>& frame) {
    if (!isValid()) {
        std::lock_guard lock(mutex_);
        throw ns::Exception(ns::NSInvalidSendPortException,
                            "cannot send " + selector + ": " + deathReason_);
    }
    const MessageKind kind =
        delivery == Delivery::OneWay ? MessageKind::OneWayCall : MessageKind::Call;
    *sequence = nextSequence_++;
    SendScratch* scratch = threadSlot<SendScratch>();
    pl::Value ownMessage;
    pl::Value& message = scratch != nullptr ? scratch->callMessage : ownMessage;
    std::vector<std::uint64_t> exported;
    pl::Array encodedArguments = takeCallArguments(message);
    encodeArgumentsInto(arguments, encodedArguments, &exported);
    encodeCallMessage(kind, *sequence, target, selector, std::move(encodedArguments),
                      outgoingToken(), message);
    std::string error;
    const bool encoded = encodeFrameInto(message, frame, &error);
    releaseCallArguments(message);
    if (!encoded) {
        forgetExports(exported);
        throw ns::Exception(ns::NSInvalidArgumentException,
                            "cannot send " + selector + ": " + error);
    }
}

void Connection::encodeArgumentsInto(Arguments& arguments, pl::Array& encoded,
                                     std::vector<std::uint64_t>* exported) {
    encoded.resize(arguments.size());
    try {
        for (std::size_t index = 0; index < arguments.size(); ++index) {
            encodeOperandInto(operandFor(arguments[index], exported), encoded[index]);
        }
    } catch (...) {
        forgetExports(*exported);
        throw;
    }
}

Operand Connection::operandFor(Argument& argument, std::vector<std::uint64_t>* exported) {
    if (!argument.isObject()) {
        return Operand::byCopy(argument.takeValue());
    }
    if (const auto* proxy = dynamic_cast<const Proxy*>(argument.object().get())) {
        if (proxy->connection().get() != this) {
            throw ns::Exception(ns::NSInvalidArgumentException,
                                "a proxy of another connection cannot be passed on");
        }
        return Operand::receiverObject(proxy->objectId());
    }
    std::lock_guard lock(mutex_);
    const std::uint64_t id = exports_.exportObject(argument.object());
    exported->push_back(id);
    return Operand::senderObject(id);
}

void Connection::forgetExports(const std::vector<std::uint64_t>& exported) {
    std::vector<std::shared_ptr<DistantObject>> released;
    {
        std::lock_guard lock(mutex_);
        for (const std::uint64_t id : exported) {
            released.push_back(exports_.release(id, 1));
        }
    }
}

void Connection::sendRequestFrame(std::vector<std::uint8_t>& frame, const std::string& selector) {
    std::uint64_t ticket = 0;
    OutputQueue::Status status = output_.push(socket_.get(), frame, &ticket);
    trimFrameBuffer(frame);
    if (status == OutputQueue::Status::Pending) {
        // Only a socket the peer does not drain makes the frame wait: a call that waits for
        // nothing else still waits here.
        checkBlockingCall("flush into a full socket", selector, requestTimeout());
        status = output_.flushUntil(socket_.get(), ticket, SteadyClock::now() + requestTimeout());
    }
    switch (status) {
    case OutputQueue::Status::Written:
    case OutputQueue::Status::Pending:
        return;
    case OutputQueue::Status::TimedOut: {
        const std::string reason =
            "the peer did not take the request within " + timeoutText(requestTimeout());
        die(reason, ns::NSPortTimeoutException);
        throw ns::Exception(ns::NSPortTimeoutException, reason);
    }
    case OutputQueue::Status::Overflow:
        die("the peer does not read what is sent to it");
        throw ns::Exception(ns::NSInvalidSendPortException,
                            "the peer does not read what is sent to it");
    case OutputQueue::Status::Failed:
        die(output_.error());
        throw ns::Exception(ns::NSInvalidSendPortException, output_.error());
    }
}

void Connection::sendResponseFrame(std::vector<std::uint8_t>& frame) {
    std::uint64_t ticket = 0;
    const OutputQueue::Status status = output_.push(socket_.get(), frame, &ticket);
    trimFrameBuffer(frame);
    switch (status) {
    case OutputQueue::Status::Written:
    case OutputQueue::Status::TimedOut:
        return;
    case OutputQueue::Status::Pending:
        // The rest goes out from the loop when the socket has room, or from the waiting thread
        // that dispatched this (flushPendingOutput).
        if (isScheduled()) {
            if (onHomeThread()) {
                refreshLoopEvents();
            } else {
                postToLoop([](Connection& connection) { connection.refreshLoopEvents(); });
            }
        }
        return;
    case OutputQueue::Status::Overflow:
        die("the peer does not read what is sent to it");
        return;
    case OutputQueue::Status::Failed:
        die(output_.error());
        return;
    }
}

void Connection::sendReply(std::uint64_t sequence, const std::string& selector, Argument result) {
    Message reply;
    reply.kind = MessageKind::Reply;
    reply.sequence = sequence;
    std::vector<std::uint64_t> exported;
    try {
        reply.result = encodeOperand(operandFor(result, &exported));
    } catch (const ns::Exception& error) {
        forgetExports(exported);
        sendExceptionReply(sequence, error.name, error.reason);
        return;
    }
    reply.token = outgoingToken();
    std::string error;
    std::vector<std::uint8_t> ownFrame;
    std::vector<std::uint8_t>& frame = frameBuffer(ownFrame);
    if (!encodeFrameInto(encodeMessage(std::move(reply)), frame, &error)) {
        forgetExports(exported);
        sendExceptionReply(sequence, ns::NSInvalidArgumentException,
                           "the result of " + selector + " cannot be sent: " + error);
        return;
    }
    sendResponseFrame(frame);
}

void Connection::sendExceptionReply(std::uint64_t sequence, const std::string& name,
                                    const std::string& reason) {
    Message reply;
    reply.kind = MessageKind::ExceptionReply;
    reply.sequence = sequence;
    reply.exceptionName = name;
    reply.exceptionReason = reason;
    reply.token = outgoingToken();
    std::string error;
    std::optional<std::vector<std::uint8_t>> frame = encodeFrame(encodeMessage(reply), &error);
    if (!frame) {
        // Only text that is not UTF-8 could get here; the call must still be answered.
        reply.exceptionReason = "(reason not encodable)";
        frame = encodeFrame(encodeMessage(reply), &error);
    }
    if (frame) {
        sendResponseFrame(*frame);
    } else {
        die("cannot encode an exception reply: " + error);
    }
}

void Connection::flushPendingOutput() {
    if (!output_.hasPending()) {
        return;
    }
    switch (output_.flushAll(socket_.get(), SteadyClock::now() + requestTimeout())) {
    case OutputQueue::Status::Written:
    case OutputQueue::Status::Pending:
        return;
    case OutputQueue::Status::TimedOut:
        die("the peer did not take a reply within " + timeoutText(requestTimeout()),
            ns::NSPortTimeoutException);
        return;
    case OutputQueue::Status::Overflow:
    case OutputQueue::Status::Failed:
        die(output_.error());
        return;
    }
}

DeferredReply::DeferredReply(std::shared_ptr<Connection> connection, std::uint64_t sequence,
                             std::string selector)
    : connection_(std::move(connection)), sequence_(sequence), selector_(std::move(selector)) {}

DeferredReply::~DeferredReply() {
    fail(ns::NSGenericException, selector_ + " was not answered");
}

bool DeferredReply::takeTurn() {
    return !answered_.exchange(true);
}

void DeferredReply::reply(Argument result) {
    if (takeTurn()) {
        connection_->sendReply(sequence_, selector_, std::move(result));
    }
}

void DeferredReply::fail(const std::string& name, const std::string& reason) {
    if (takeTurn()) {
        connection_->sendExceptionReply(sequence_, name, reason);
    }
}

void Connection::proxyDropped(std::uint64_t id) {
    std::uint64_t references = 0;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) {
            return;
        }
        references = imports_.dropped(id);
    }
    if (references == 0) {
        return;
    }
    try {
        Message release;
        release.kind = MessageKind::Release;
        release.sequence = nextSequence_++;
        release.target = id;
        release.arguments.emplace_back(references);
        release.token = outgoingToken();
        if (std::optional<std::vector<std::uint8_t>> frame = encodeFrame(encodeMessage(release))) {
            sendResponseFrame(*frame);
        }
    } catch (const std::exception& error) {
        // Runs from a proxy's destructor: nothing may escape.
        std::fprintf(stderr, "ipc: cannot release a remote object: %s\n", error.what());
    }
}

} // namespace tavrel::ipc
