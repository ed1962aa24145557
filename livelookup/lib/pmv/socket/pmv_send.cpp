// Stream sends: one write, the send queue, a send with completion, sendfile and a writability
// notification. While one of them waits, the object's watcher watches for writing; when it ends
// the watcher goes back to reading. Runs on the thread of the main loop.
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"
#include "livelookup/lib/pmv/socket/pmv.h"

#include <cerrno>

namespace {

void watch_writing(PMV* object, void (*callback)(struct ev_loop*, ev_io*, int)) {
    pmv_private_set_watch_events(object, callback, EV_WRITE, true, true);
}

// Resetting out_event_written matters beyond sendfile: check_send_preconditions() takes a non-null
// value as an operation still waiting.
void clear_sendfile(PMV* object) {
    object->sendfile_in_fd = -1;
    object->sendfile_bytes = 0;
    object->sendfile_offset = nullptr;
    object->out_event_written = nullptr;
}

// Each buffer is unlinked before it is cleared, so the list holds no buffer that has already been
// dropped.
void empty_queue(PMV* object) {
    while (void* buffer = pmv_list_shift(&object->send_list)) {
        pmv_buffer_clear(static_cast<PMV_BUFFER*>(buffer));
    }
}

void check_send_preconditions(const PMV* object, std::uint32_t length, PMV_EVENT_WRITTEN done) {
    if (length == 0) {
        PMV_FATAL(object->id, "%s: you must send more than 0 bytes", "pmv_send");
    }
    if (done == nullptr) {
        PMV_FATAL(object->id, "%s: on_complete callback function pointer can't be NULL",
                  "pmv_send");
    }
    // The object has a single send_buffer, so a second pmv_send() would overwrite the first. With
    // length 1000 and consumed 400 the earlier send still owns it; at 1000 of 1000 it may be
    // reused.
    if (object->send_buffer.callback == pmv_send_complete &&
        object->send_buffer.consumed < object->send_buffer.length) {
        PMV_FATAL(object->id, "%s: there is already a pmv_send() in progress", "pmv_send");
    }
    if (object->out_event_written != nullptr) {
        PMV_FATAL(object->id, "%s: there is already a pmv_notify_writable in progress", "pmv_send");
    }
}

} // namespace

// Makes one attempt and leaves the byte count in last_write. A short write counts as WOULD_BLOCK:
// if 400 of 1000 bytes go out, last_write is 400 and the caller must keep the other 600. A full
// socket gives the same result with last_write 0.
int pmv_write(PMV* object, const void* data, std::uint32_t length) {
    if (object->socket < 0) {
        PMVL(2, object->id, "Send on a disconnected socket");
        return PMV_RETURN_ERROR_NO_CONNECTION;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, handled below, instead of a SIGPIPE
    // that would end the process.
    const ssize_t written = mock_send(object->socket, data, length, MSG_NOSIGNAL);
    if (written >= 0) {
        object->last_write = static_cast<std::int32_t>(written);
        return written == static_cast<ssize_t>(length) ? PMV_RETURN_OK
                                                       : PMV_RETURN_WARN_WOULD_BLOCK;
    }
    const int error = errno;
    object->last_write = 0;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return PMV_RETURN_WARN_WOULD_BLOCK;
    }
    PMVL(2, object->id, "pmv_write(): Error writing to socket=%d: (%d) %s", object->socket, error,
         pmv_socket_error_as_str(error));
    if (error == ECONNRESET || error == ENOTCONN || error == ECONNREFUSED || error == EPIPE) {
        return PMV_RETURN_ERROR_NO_CONNECTION;
    }
    return PMV_RETURN_ERROR_INTERNAL;
}

// Writes from the head of the queue until it is empty, the socket is full or a write fails. A hard
// error drops the whole queue and returns the error; a full socket leaves the rest queued and
// returns IN_PROGRESS. An empty queue returns OK.
int pmv_send_buffers_again(PMV* object) {
    int result = PMV_RETURN_OK;
    while (auto* buffer = static_cast<PMV_BUFFER*>(pmv_list_peek_head(&object->send_list))) {
        const std::uint32_t left = static_cast<std::uint32_t>(pmv_buffer_length(buffer));
        result = pmv_write(object, pmv_buffer_get_data(buffer), left);
        if (result != PMV_RETURN_OK && result != PMV_RETURN_WARN_WOULD_BLOCK) {
            empty_queue(object);
            return result;
        }
        const auto written = static_cast<std::uint32_t>(object->last_write);
        // A finished buffer leaves the list before it is consumed, because its callback may queue
        // that same buffer again. Removing it afterwards would take out the new entry.
        if (written == left) {
            pmv_list_remove(&object->send_list, buffer);
        }
        // Draining the buffer runs its empty callback, which may queue more or close the object.
        pmv_buffer_consume(buffer, written);
        if (result == PMV_RETURN_WARN_WOULD_BLOCK) {
            if (object->socket >= 0) {
                watch_writing(object, pmv_io_cb_send_buffers);
            }
            return PMV_RETURN_IN_PROGRESS;
        }
    }
    return result;
}

int pmv_send_buffer(PMV* object, PMV_BUFFER* buffer) {
    if (buffer == nullptr) {
        PMV_FATAL(object->id, "pmv_send_buffer: buffer pointer can't be NULL");
    }
    pmv_list_push(&object->send_list, buffer);
    // A TLS object hands its queue to the hook, since writing the buffers here would put plain
    // data on the wire.
    if ((object->flags & PMV_FLAG_IS_SSL) != 0 && pmv_ssl_hooks.send_buffers != nullptr) {
        return pmv_ssl_hooks.send_buffers(object);
    }
    // Writing now would gain nothing while earlier buffers wait: the active watcher will drain the
    // list in order, this buffer included.
    if (ev_cb(&object->io) == pmv_io_cb_send_buffers && ev_is_active(&object->io) != 0) {
        return PMV_RETURN_IN_PROGRESS; // queued behind buffers waiting for writability
    }
    return pmv_send_buffers_again(object);
}

void pmv_io_cb_send_buffers(struct ev_loop*, ev_io* watcher, int) {
    auto* object = static_cast<PMV*>(watcher->data);
    // Errors also end up here, so the watcher stops asking for writability once the queue has been
    // dropped. The socket test covers a callback that closed the object.
    if (pmv_send_buffers_again(object) != PMV_RETURN_IN_PROGRESS && object->socket >= 0) {
        pmv_private_watch_reading(object);
    }
}

void pmv_send_complete(void* user_data, PMV_BUFFER*) {
    auto* object = static_cast<PMV*>(user_data);
    // The field is emptied before the call so that the handler can start another pmv_send()
    // without tripping the check for a pending operation.
    const PMV_EVENT_WRITTEN done = object->out_event_written;
    object->out_event_written = nullptr;
    if (done != nullptr) {
        done(object, PMV_RETURN_OK);
    }
}

// The memory is not copied here, so it must stay valid until the send ends. If all bytes leave at
// once, the result is OK and on_complete is not called; it is called only after IN_PROGRESS.
int pmv_send(PMV* object, const void* memory, std::uint32_t length, PMV_EVENT_WRITTEN on_complete) {
    check_send_preconditions(object, length, on_complete);
    pmv_buffer_construct_plus(&object->send_buffer, const_cast<void*>(memory), length, length,
                              object, pmv_send_complete);
    const int result = pmv_send_buffer(object, &object->send_buffer);
    // Stored only now, so a buffer drained inside pmv_send_buffer() finds no handler in
    // pmv_send_complete() and the return value alone reports success.
    if (result == PMV_RETURN_IN_PROGRESS) {
        object->out_event_written = on_complete;
    }
    return result;
}

int pmv_sendfile(PMV* object, int fd, off_t* offset, std::uint32_t count,
                 PMV_EVENT_WRITTEN on_complete) {
    if (on_complete == nullptr) {
        PMV_FATAL(object->id,
                  "pmv_sendfile(): on_complete callback function pointer can't be NULL");
    }
    if (offset == nullptr) {
        PMV_FATAL(object->id, "pmv_sendfile(): offset pointer can't be NULL");
    }
    if (count == 0) {
        PMV_FATAL(object->id, "pmv_sendfile(): total_bytes can't be zero");
    }
    // The arguments are kept in the object because pmv_io_cb_sendfile() calls this function again
    // with them for the remaining bytes.
    object->sendfile_in_fd = fd;
    object->sendfile_offset = offset;
    object->sendfile_bytes = count;
    object->out_event_written = on_complete;
    // The call advances a local copy, and the caller's offset moves only by what was sent. From
    // offset 0 with count 10000, sending 4096 leaves offset 4096 and sendfile_bytes 5904 for the
    // next round.
    off_t from = *offset;
    const ssize_t sent = mock_sendfile(object->socket, fd, &from, count);
    if (sent > 0) {
        *offset += sent;
        object->sendfile_bytes -= static_cast<std::uint32_t>(sent);
    }
    const int error = errno;
    if ((sent < 0 && (error == EAGAIN || error == EWOULDBLOCK)) ||
        (sent > 0 && object->sendfile_bytes > 0)) {
        watch_writing(object, pmv_io_cb_sendfile);
        return PMV_RETURN_IN_PROGRESS;
    }
    int result = PMV_RETURN_OK;
    if (sent < 0) {
        PMVL(2, object->id, "sendfile() failed: (%d) %s", error, pmv_socket_error_as_str(error));
        result = PMV_RETURN_ERROR_WRITE_FAILED;
    } else if (sent == 0) {
        result = PMV_RETURN_END_OF_FILE;
    }
    // State is cleared and reading resumed before the handler runs, so a new transfer started by
    // the handler is not undone. Unlike pmv_send(), the handler is called even when everything
    // finishes at once.
    clear_sendfile(object);
    if (object->socket >= 0) {
        pmv_private_watch_reading(object);
    }
    on_complete(object, result);
    return result;
}

void pmv_io_cb_sendfile(struct ev_loop*, ev_io* watcher, int) {
    auto* object = static_cast<PMV*>(watcher->data);
    pmv_sendfile(object, object->sendfile_in_fd, object->sendfile_offset, object->sendfile_bytes,
                 object->out_event_written);
}

void pmv_notify_writable(PMV* object, PMV_EVENT_WRITTEN callback) {
    object->out_event_written = callback;
    watch_writing(object, pmv_io_cb_notify_writable);
}

void pmv_io_cb_notify_writable(struct ev_loop*, ev_io* watcher, int) {
    auto* object = static_cast<PMV*>(watcher->data);
    // Going back to reading comes first: if the handler sends and has to wait, its own write watch
    // must be the last one set.
    pmv_private_watch_reading(object);
    const PMV_EVENT_WRITTEN callback = object->out_event_written;
    object->out_event_written = nullptr;
    if (callback != nullptr) {
        callback(object, PMV_RETURN_OK);
    }
}
