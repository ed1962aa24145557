// The extension's side of the conversation with the daemon: control entries, the kernel
// control callbacks, the "machdep.kvq" commands, the diagnostic dump, registration.
#include "kext/onaccess/kvq_state.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tavrel::kvq {
namespace {

// CTLFLAG_ANYBODY lets a write by any user reach the handler, so the root check in
// onaccessctl_sysctl is what decides. Registration and withdrawal must use this same node.
const kernel::SysctlNode kSysctlNode{
    "machdep", "kvq", kernel::CTLFLAG_WR | kernel::CTLFLAG_ANYBODY | kernel::CTLFLAG_LOCKED, "I",
    "kvq"};

// The dump shows at most this much of a process name.
constexpr std::size_t kDumpNameLength = 99;

// Returns a copy, which stays valid when set_reply later overwrites parts of the same bytes with
// the error and the count.
kext_file_request_header request_header(const kctl_entry& entry) {
    kext_file_request_header header;
    std::memcpy(&header, entry.exchange.data(), sizeof header);
    return header;
}

// Copies bytewise, so the exchange area needs no particular alignment; the caller keeps offset
// plus four bytes within it.
void store_u32(kctl_entry& entry, std::size_t offset, std::uint32_t value) {
    std::memcpy(entry.exchange.data() + offset, &value, sizeof value);
}

// The reply overwrites the request in place: the request code at offset 8 stays as the echo.
void set_reply(kctl_entry& entry, int error, std::uint32_t count) {
    store_u32(entry, offsetof(kext_reply_header, error), static_cast<std::uint32_t>(error));
    store_u32(entry, offsetof(kext_reply_header, count), count);
}

// A byte outside the range from KVQ_RESULT_ALLOW to KVQ_RESULT_ABORT counts as allow, so whatever
// the daemon sends, the entry's result stays within that range.
std::uint32_t kept_result(std::byte result) {
    const auto value = std::to_integer<std::uint32_t>(result);
    return value >= KVQ_RESULT_ALLOW && value <= KVQ_RESULT_ABORT ? value : KVQ_RESULT_ALLOW;
}

// A 25-byte reply carrying only an error; answers the queueing error.
int send_error_reply(kvq_extension& s, kctl_entry* entry, int error) {
    set_reply(*entry, error, 0);
    // Both callers get here without lck. They differ on a failed queueing: receive_request ends
    // the check, find_target has no file to end one for and ignores it.
    const int queued = s.kernel.enqueueData(s.control, entry->unit,
                                            std::span(entry->exchange).first(KVQ_MESSAGE_MIN_SIZE));
    if (queued != 0) {
        kvq_printf(s, "kvq: send: ctl_enqueuedata failed: %d\n", queued);
    }
    return queued;
}

// The stages of send_reply in the order they run; the first to fail selects the log text.
enum class reply_step { allocation, copy, enqueue };

// Each request's own texts, as literal formats so that the compiler checks them.
void log_reply_failure(kvq_extension& s, const kctl_entry* entry, std::uint32_t request,
                       reply_step step, int error) {
    switch (request) {
    case KVQ_KCTL_REQ_READ:
        if (step == reply_step::allocation) {
            kvq_printf(s, "kvq: read: mbuf_allocpacket failed: %d\n", error);
        } else if (step == reply_step::copy) {
            kvq_printf(s, "kvq: read: mbuf_copyback failed: %d\n", error);
        } else {
            kvq_printf(s, "kvq: read: ctl_enqueuembuf failed: %d\n", error);
        }
        return;
    case KVQ_KCTL_REQ_WRITE:
        if (step == reply_step::allocation) {
            kvq_printf(s, "kvq: write: mbuf_allocpacket failed: %d\n", error);
        } else if (step == reply_step::copy) {
            kvq_printf(s, "kvq: write: mbuf_copyback failed: %d\n", error);
        } else {
            kvq_printf(s, "kvq: write: ctl_enqueuembuf failed: %d\n", error);
        }
        return;
    // Only GETSIZE and SETSIZE arrive here, because COMPLETE and unknown requests never reach
    // send_reply. The two differ only in the text for a failed allocation.
    default:
        if (step == reply_step::allocation && request == KVQ_KCTL_REQ_GETSIZE) {
            kvq_printf(s, "kvq: %s get: mbuf_allocpacket failed: %d\n", kvq_pointer(entry).c_str(),
                       error);
        } else if (step == reply_step::allocation) {
            kvq_printf(s, "kvq: get: mbuf_allocpacket failed: %d\n", error);
        } else if (step == reply_step::copy) {
            kvq_printf(s, "kvq: get: mbuf_copyback failed: %d\n", error);
        } else {
            kvq_printf(s, "kvq: get: ctl_enqueuembuf failed: %d\n", error);
        }
        return;
    }
}

// Queues the first `size` bytes of the exchange area. When that fails the check cannot hear
// from the daemon again, so it ends now: with the daemon's result so far, or deny when a
// disinfecting write could not be confirmed.
void send_reply(kvq_extension& s, kctl_entry* entry, std::uint32_t request, std::size_t size,
                std::byte provisional) {
    kernel::Packet packet;
    // Each step runs only if the one before succeeded, so error holds the first failure and
    // exactly one line is logged for it.
    int error = s.kernel.allocatePacket(size, packet);
    if (error != 0) {
        log_reply_failure(s, entry, request, reply_step::allocation, error);
    } else if ((error = s.kernel.copyIntoPacket(packet, 0,
                                                std::span(entry->exchange).first(size))) != 0) {
        log_reply_failure(s, entry, request, reply_step::copy, error);
    } else if ((error = s.kernel.enqueuePacket(s.control, entry->unit, std::move(packet))) != 0) {
        log_reply_failure(s, entry, request, reply_step::enqueue, error);
    }
    if (error == 0) {
        return;
    }
    // lck is taken only on failure: a reply that was queued leaves the check's state alone, and
    // the daemon goes on with its next request.
    std::lock_guard lock(*s.lck);
    entry->result = request == KVQ_KCTL_REQ_WRITE ? KVQ_RESULT_DENY : kept_result(provisional);
    // An entry still in setup is not woken here; its checker sees the stored result when setup
    // ends.
    kvq_wake_waiters(s, entry);
}

std::size_t reply_size(std::size_t data_length) {
    // The minimum matters for empty data: 0 bytes moved gives KVQ_MESSAGE_MIN_SIZE, while 4096
    // gives the header plus 4096.
    return std::max(KVQ_MESSAGE_HEADER_SIZE + data_length, KVQ_MESSAGE_MIN_SIZE);
}

// READ and WRITE through the entry's I/O descriptor; answers the error and bytes moved.
int transfer(kvq_extension& s, kctl_entry* entry, kernel::Vnode& vnode,
             const kernel::Context& context, kernel::IoDirection direction,
             const kext_file_request_header& request, std::uint32_t length, std::uint32_t& moved) {
    // Set first, so that each failure below reports 0 bytes.
    moved = 0;
    // This descriptor and the exchange area belong to the daemon's requests alone. The check
    // samples the file through entry->uio and entry->message, so the two can run at once without
    // disturbing each other.
    entry->exchange_uio->reset(request.offset, direction);
    // The length has to fit the data area: serve_read caps it at buffer_size, and serve_write
    // compares it with the bytes carried.
    if (s.kernel.addIoVector(*entry->exchange_uio, entry->exchange_data().first(length)) != 0) {
        kvq_printf(s, direction == kernel::IoDirection::Read ? "kvq: read: uio_addiov failed\n"
                                                             : "kvq: write: uio_addiov failed\n");
        return ENOMEM;
    }
    int error;
    {
        const kvq_vfs_busy busy(s, entry);
        error = direction == kernel::IoDirection::Read ? vnode.read(*entry->exchange_uio, context)
                                                       : vnode.write(*entry->exchange_uio, context);
    }
    if (error == 0) {
        // resid is what was left undone: of 4096 bytes asked with 1000 left, 3096 moved. A read at
        // the end of the file moves 0 without an error.
        moved = length - static_cast<std::uint32_t>(entry->exchange_uio->resid());
    }
    return error;
}

// Delivers the verdict according to how far the check has got: in setup, asleep, or given up. lck
// is held throughout, so the check cannot pass from one state to another between the test and the
// store.
void complete(kvq_extension& s, kctl_entry* entry, std::byte verdict) {
    std::lock_guard lock(*s.lck);
    const std::uint32_t result = kept_result(verdict);
    if (entry->flags & KCTL_SETUP) {
        // Its checker has not gone to sleep yet and finds the result itself.
        entry->result = result;
    } else if (entry->waiters > 0) {
        // The result is stored before the wakeup, since the sleepers read it as soon as they hold
        // lck again; the last of them to leave recycles the entry.
        entry->result = result;
        s.kernel.wakeup(entry);
    } else {
        // The check gave up waiting (abort) and left the entry for this answer.
        kvq_printf(s, "kvq: Vigimon has recovered for %s\n",
                   kvq_pointer(entry->vnode.get()).c_str());
        // Comes after the log line, because it drops the vnode whose address that line prints.
        // With no waiter left it puts the entry back on the free list.
        vigimon_done(s, entry);
    }
}

} // namespace

// Shared procedures

void kvq_printf(kvq_extension& s, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The first vsnprintf, which only measures, uses up its argument list, so the second one that
    // writes the text needs its own copy.
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    // A format error gives a negative length and an empty text gives 0; neither is logged.
    if (length > 0) {
        std::vector<char> text(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        s.kernel.log(std::string_view(text.data(), static_cast<std::size_t>(length)));
    }
    va_end(again);
}

std::string kvq_pointer(const void* pointer) {
    // Room for "0x", the 16 hex digits of a 64-bit address and the NUL, 19 bytes in all. A null
    // pointer prints as "0x0".
    char text[2 + 16 + 1];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(pointer));
    return text;
}

// Needs lck. The entry's own list field says where it is linked, so a second call does nothing:
// onaccess_disconnect relies on that when it unlinks an entry and kvq_entry_free then does so
// again. Ownership stays with s.entries.
void kvq_unlink(kvq_extension& s, kctl_entry* entry) {
    if (entry->list == kctl_list::free_list) {
        s.kctl_free.remove(entry);
    } else if (entry->list == kctl_list::used_list) {
        s.kctl_used.remove(entry);
    }
    entry->list = kctl_list::none;
}

void kvq_link_head(kvq_extension& s, kctl_entry* entry, kctl_list list) {
    // Unlinking first keeps an entry on at most one list at a time.
    kvq_unlink(s, entry);
    (list == kctl_list::free_list ? s.kctl_free : s.kctl_used).push_front(entry);
    entry->list = list;
}

// Needs lck. A connected entry is on one of the two lists from onaccess_connect until
// onaccess_disconnect unlinks it, and vigimon_done never relinks a disconnected one, so two empty
// lists mean no daemon.
bool kvq_daemon_connected(const kvq_extension& s) {
    return !s.kctl_free.empty() || !s.kctl_used.empty();
}

// Needs lck. During setup the checker is not asleep yet; accesses that joined it meanwhile are
// woken when it leaves setup and ends the check.
void kvq_wake_waiters(kvq_extension& s, kctl_entry* entry) {
    if (!(entry->flags & KCTL_SETUP)) {
        s.kernel.wakeup(entry);
    }
}

// Ends one access's part in a check and answers the result. Needs lck, and a caller that was
// waiting must first take itself out of waiters. With a checker and two joiners, the first to
// leave finds 2 waiters and wakes them, the second finds 1, and the third finds 0 and recycles the
// entry.
std::uint32_t vigimon_done(kvq_extension& s, kctl_entry* entry) {
    if (entry->flags & KCTL_SETUP) {
        // Only a joiner whose wait ended gets here: the checker preparing the request still
        // owns the entry, its file and its message area, and finishes it itself.
        kvq_printf(s, "kvq: vigimon_done in setup\n");
        return entry->result;
    }
    if (entry->waiters == 0) {
        kvq_unlink(s, entry);
        // Dropping the references here keeps a free entry from holding a file, and makes
        // find_target treat a late request as having no target.
        entry->vnode.reset();
        entry->context.reset();
        // A disconnected entry stays off both lists, so no new check can pick it;
        // onaccessctl_check frees it once its last user is done.
        if (!(entry->flags & KCTL_DISCONNECTED)) {
            kvq_link_head(s, entry, kctl_list::free_list);
            // One free entry can serve one access, so a single sleeper is enough to wake.
            s.kernel.wakeupOne(&s.kctl_free);
        }
    } else {
        s.kernel.wakeup(entry);
    }
    // Still valid after recycling: lck is held, and the result is reset only when scan takes the
    // entry again.
    return entry->result;
}

// Needs lck, and an entry with no waiter and not in setup. Erasing it from s.entries destroys it,
// so the pointer is dead afterwards.
void kvq_entry_free(kvq_extension& s, kctl_entry* entry) {
    kvq_unlink(s, entry);
    s.entries.erase(entry);
}

// Takes lck itself, so the caller must not hold it. The lock is needed because the setup and
// disconnected bits share this byte, and an unlocked update could lose a change to them.
void kvq_set_vfsbusy(kvq_extension& s, kctl_entry* entry, bool busy) {
    std::lock_guard lock(*s.lck);
    if (busy) {
        entry->flags |= KCTL_VFSBUSY;
    } else {
        entry->flags &= static_cast<std::uint8_t>(~KCTL_VFSBUSY);
    }
}

// Needs lck, as it walks the used list while other threads link and unlink entries.
void kvq_dump(kvq_extension& s) {
    kvq_printf(s, "kvq: current scan list:\n");
    for (kctl_entry* entry : s.kctl_used) {
        // An entry whose check gave up has neither context nor vnode; it is shown with pid -1, an
        // empty name and an empty path.
        const kernel::Pid pid = entry->context ? entry->context->pid : -1;
        std::string name = entry->context ? s.kernel.processName(pid) : std::string();
        name.resize(std::min(name.size(), kDumpNameLength));
        std::array<char, KVQ_PATH_SIZE> path{};
        std::size_t path_length = 0;
        if (!entry->vnode || entry->vnode->path(path, path_length) != 0) {
            path[0] = '\0';
        }
        // Ends the text within the array, even if the path filled it completely.
        path.back() = '\0';
        kvq_printf(s,
                   "kvq: (pid %d [%s], vnode %s [%s], [context %s] [result %d] [setup %d] "
                   "[disconnected %d] [vfsbusy %d]) - %d waiter(s)\n",
                   pid, name.c_str(), kvq_pointer(entry->vnode.get()).c_str(), path.data(),
                   kvq_pointer(entry->context ? &*entry->context : nullptr).c_str(),
                   static_cast<int>(entry->result), (entry->flags & KCTL_SETUP) ? 1 : 0,
                   (entry->flags & KCTL_DISCONNECTED) ? 1 : 0,
                   (entry->flags & KCTL_VFSBUSY) ? 1 : 0, static_cast<int>(entry->waiters));
    }
    kvq_printf(s, "kvq: available kctl entries: %d\n", static_cast<int>(s.kctl_free.size()));
}

// Kernel control callbacks

int onaccess_connect(kvq_extension& s, const kernel::ControlPeer& peer, void*& unit_info) {
    // Whatever can fail comes before lck is taken and the entry is linked, so a refused connection
    // leaves nothing behind.
    if (!s.kernel.canAllocate(sizeof(kctl_entry))) {
        return ENOMEM;
    }
    auto entry = std::make_unique<kctl_entry>();
    entry->uio = s.kernel.createIoDescriptor();
    // The second descriptor is made only if the first one was, so testing exchange_uio covers
    // both.
    entry->exchange_uio = entry->uio ? s.kernel.createIoDescriptor() : nullptr;
    if (!entry->exchange_uio) {
        kvq_printf(s, "kvq: connect: uio_create failed\n");
        return ENOMEM;
    }
    entry->unit = peer.unit;
    entry->owner = peer.caller.pid;

    std::lock_guard lock(*s.lck);
    // Asked before the new entry is linked, or the answer would be yes each time; the line is
    // logged only when no other connection exists.
    if (!kvq_daemon_connected(s)) {
        kvq_printf(s, "Tavrel Anti-Virus on-access kext activated\n");
    }
    // The raw pointer is taken before the map takes over ownership. The lists and unit_info hold
    // only this pointer, which stays good until kvq_entry_free.
    kctl_entry* raw = entry.get();
    s.entries.emplace(raw, std::move(entry));
    kvq_link_head(s, raw, kctl_list::free_list);
    // An access that found no free entry sleeps on this list and can now use the new one.
    s.kernel.wakeupOne(&s.kctl_free);
    unit_info = raw;
    return 0;
}

int onaccess_disconnect(kvq_extension& s, kctl_entry* entry) {
    bool last;
    {
        std::lock_guard lock(*s.lck);
        // Goes first, so that the owner search and the connection test below see only the
        // remaining entries.
        kvq_unlink(s, entry);
        entry->flags |= KCTL_DISCONNECTED;
        if (!s.kctl_free.empty()) {
            s.kernel.wakeup(&s.kctl_free);
        }
        // Exclusions are by process id: once the process that made them has no connection left
        // (it may have crashed), its id may go to another process, which must not inherit them.
        const kernel::Pid owner = entry->owner;
        const auto same_owner = [owner](const kctl_entry* other) { return other->owner == owner; };
        // A process with two connections keeps its exclusions when the first one closes and loses
        // them when the second does.
        if (std::none_of(s.kctl_free.begin(), s.kctl_free.end(), same_owner) &&
            std::none_of(s.kctl_used.begin(), s.kctl_used.end(), same_owner)) {
            s.excl.remove_if([owner](const excl_record& record) { return record.pid == owner; });
        }
        last = !kvq_daemon_connected(s);
        if (last) {
            // Checks waiting for a free entry learn at once that no daemon is left.
            s.kernel.wakeup(&s.kctl_free);
        }
        // Freed here only if no access is using it. Otherwise the accesses woken below, or the
        // checker in setup, find KCTL_DISCONNECTED, and the last of them frees it in
        // onaccessctl_check.
        if (entry->waiters == 0 && !(entry->flags & KCTL_SETUP)) {
            kvq_entry_free(s, entry);
        } else if (!(entry->flags & KCTL_SETUP)) {
            s.kernel.wakeup(entry);
        }
    }
    // Called after lck is released, because deactivation takes the activation mutex first and then
    // lck itself. If no listener is active it answers EPERM, which changes nothing here.
    if (last) {
        onaccess_deactivate(s);
    }
    return 0;
}

namespace {

// Copies the daemon's message into the exchange area; false when it could not be taken, after
// answering the error.
bool receive_request(kvq_extension& s, kctl_entry* entry, kernel::Packet&& message) {
    const std::size_t length = message.size();
    {
        std::lock_guard lock(*s.lck);
        // Counts the daemon's messages for the current check: scan sets it to 0, and the time-out
        // log prints it.
        entry->count += 1;
    }
    int copy_error;
    // These bounds keep the copy inside the exchange area and ensure that a header and at least
    // one data byte are present, which onaccess_send then relies on.
    if (length > KVQ_MESSAGE_AREA_SIZE) {
        copy_error = EMSGSIZE;
    } else if (length < KVQ_MESSAGE_MIN_SIZE) {
        copy_error = EINVAL;
    } else {
        copy_error = s.kernel.copyFromPacket(message, 0, std::span(entry->exchange).first(length));
    }
    // Lets the packet go now, so it is not held during the file I/O that follows.
    message = kernel::Packet();
    if (copy_error == 0) {
        return true;
    }
    // If even the error cannot be queued, the daemon will not learn that its request failed, so
    // the check ends with allow instead of sleeping until its time-out.
    if (send_error_reply(s, entry, copy_error) != 0) {
        std::lock_guard lock(*s.lck);
        entry->result = KVQ_RESULT_ALLOW;
        kvq_wake_waiters(s, entry);
    }
    return false;
}

// The file and context a request is about: our own references, since a check that times out
// meanwhile releases the entry's. Nothing when the entry checks no file (then the request is
// answered here: COMPLETE recycles the entry, anything else gets ENOMEM).
struct request_target {
    std::shared_ptr<kernel::Vnode> vnode;
    kernel::Context context;
};

std::optional<request_target> find_target(kvq_extension& s, kctl_entry* entry,
                                          std::uint32_t request) {
    std::unique_lock lock(*s.lck);
    // Kept for the time-out log, which shows the last request the daemon made.
    entry->callback = request;
    if (entry->vnode && entry->context) {
        // Both are copied under lck. The shared vnode reference keeps the file alive during the
        // I/O, which runs without lck.
        return request_target{entry->vnode, *entry->context};
    }
    kvq_printf(s, "kvq: onaccess_send: NULL target or context; request:%d kctl_entry:%s\n",
               static_cast<int>(request), kvq_pointer(entry).c_str());
    if (request == KVQ_KCTL_REQ_COMPLETE) {
        kvq_printf(s, "kvq: onaccess_send: KVQ_KCTL_REQ_COMPLETE, vigimon_done()\n");
        // Usually the late answer to a check that timed out and left its entry on the used list;
        // with no waiters this returns it to the free list.
        vigimon_done(s, entry);
        return std::nullopt;
    }
    kvq_printf(s, "kvq: onaccess_send: not KVQ_KCTL_REQ_COMPLETE, return ENOMEM\n");
    lock.unlock();
    send_error_reply(s, entry, ENOMEM);
    return std::nullopt;
}

// Each request below answers the size of its reply, left in the exchange area.

std::size_t serve_read(kvq_extension& s, kctl_entry* entry, const request_target& target,
                       const kext_file_request_header& request) {
    std::uint32_t wanted = request.length;
    // Too long a read is shortened, not refused; the daemon sees from the reply's count how much
    // it got.
    if (wanted > entry->buffer_size) {
        kvq_printf(s, "kvq: read: asked to read %d bytes into a %d buffer",
                   static_cast<int>(wanted), static_cast<int>(entry->buffer_size));
        wanted = entry->buffer_size;
    }
    std::uint32_t moved = 0;
    const int error = transfer(s, entry, *target.vnode, target.context, kernel::IoDirection::Read,
                               request, wanted, moved);
    set_reply(*entry, error, moved);
    return reply_size(moved);
}

std::size_t serve_write(kvq_extension& s, kctl_entry* entry, const request_target& target,
                        const kext_file_request_header& request, std::size_t carried) {
    std::uint32_t moved = 0;
    int error = EINVAL; // a length beyond the bytes carried would write stale bytes
    if (request.length <= carried) {
        error = transfer(s, entry, *target.vnode, target.context, kernel::IoDirection::Write,
                         request, request.length, moved);
    }
    // The count tells the daemon how many bytes were written, so the reply needs no data beyond
    // the minimum size.
    set_reply(*entry, error, moved);
    return KVQ_MESSAGE_MIN_SIZE;
}

std::size_t serve_getsize(kvq_extension& s, kctl_entry* entry, const request_target& target) {
    kernel::VnodeAttributes attributes;
    int error;
    {
        const kvq_vfs_busy busy(s, entry);
        error = target.vnode->getAttributes(attributes, target.context);
    }
    if (error != 0) {
        set_reply(*entry, error, 0);
    } else {
        set_reply(*entry, 0, sizeof(std::uint64_t));
        std::memcpy(entry->exchange_data().data(), &attributes.dataSize,
                    sizeof attributes.dataSize);
    }
    // The size is the same on failure, so the daemon must go by the error field and not by the
    // length.
    return KVQ_MESSAGE_HEADER_SIZE + sizeof(std::uint64_t);
}

std::size_t serve_setsize(kvq_extension& s, kctl_entry* entry, const request_target& target,
                          const kext_file_request_header& request, std::size_t carried) {
    // The new file size travels in the offset field; length only says how many data bytes the
    // reply echoes.
    if (request.length > carried) {
        // The echo would reach past the bytes carried.
        set_reply(*entry, EINVAL, 0);
        return KVQ_MESSAGE_MIN_SIZE;
    }
    int error;
    {
        const kvq_vfs_busy busy(s, entry);
        error = target.vnode->setDataSize(request.offset, target.context);
    }
    set_reply(*entry, error, request.length);
    return reply_size(request.length);
}

// A file request without the entry's I/O descriptor cannot be served.
bool has_io_descriptor(kvq_extension& s, kctl_entry* entry, std::uint32_t request) {
    // Used for READ and WRITE only; GETSIZE and SETSIZE go straight to the vnode and need no
    // descriptor.
    if (entry->exchange_uio) {
        return true;
    }
    if (request == KVQ_KCTL_REQ_READ) {
        kvq_printf(s, "kvq: read: %s: buffer already freed to the wild!.\n",
                   kvq_pointer(entry).c_str());
    } else {
        kvq_printf(s, "kvq: write: %s: buffer already freed to the wild!.\n",
                   kvq_pointer(entry).c_str());
    }
    return false;
}

} // namespace

// Serves one message from the daemon: copies it in, finds the file it is about, carries out the
// request in the exchange area and queues the reply from there. lck is taken only for short steps
// in the helpers, never across file I/O.
int onaccess_send(kvq_extension& s, kctl_entry* entry, kernel::Packet&& message) {
    const std::size_t length = message.size();
    if (!receive_request(s, entry, std::move(message))) {
        return 0;
    }
    const kext_file_request_header request = request_header(*entry);
    const std::optional<request_target> target = find_target(s, entry, request.request);
    if (!target) {
        return 0;
    }
    // Has to be read before the request is served, because a READ puts file data over this byte.
    // It is the daemon's result so far, which send_reply falls back on.
    const std::byte provisional = entry->exchange[KVQ_MESSAGE_HEADER_SIZE];
    // Cannot wrap, since receive_request has refused anything shorter than the minimum message.
    const std::size_t carried = length - KVQ_MESSAGE_HEADER_SIZE;
    std::size_t size = 0;
    switch (request.request) {
    case KVQ_KCTL_REQ_READ:
        if (!has_io_descriptor(s, entry, request.request)) {
            return EFAULT;
        }
        size = serve_read(s, entry, *target, request);
        break;
    case KVQ_KCTL_REQ_WRITE:
        if (!has_io_descriptor(s, entry, request.request)) {
            return EFAULT;
        }
        size = serve_write(s, entry, *target, request, carried);
        break;
    case KVQ_KCTL_REQ_GETSIZE:
        size = serve_getsize(s, entry, *target);
        break;
    case KVQ_KCTL_REQ_SETSIZE:
        size = serve_setsize(s, entry, *target, request, carried);
        break;
    case KVQ_KCTL_REQ_COMPLETE:
        // The verdict is the end of the conversation about this file, so no reply is queued.
        complete(s, entry, provisional);
        return 0;
    default:
        kvq_printf(s, "kvq: received unexpected request %d", static_cast<int>(request.request));
        return 0;
    }
    send_reply(s, entry, request.request, size, provisional);
    return 0;
}

// Commands

int onaccessctl_sysctl(kvq_extension& s, kernel::SysctlRequest& request) {
    // Held shared until the command returns: commands may run side by side, but unload waits for
    // them and none starts while it works.
    std::shared_lock commands(*s.rwlck);
    if (s.unloading) {
        return EPERM;
    }
    // Without a new value the call is only a read of the node, which has nothing to give.
    if (request.newLength() == 0) {
        return EINVAL;
    }
    std::array<std::byte, sizeof(kext_control_command_record)> raw;
    if (int error = request.copyIn(raw)) {
        return error;
    }
    kext_control_command_record record;
    std::memcpy(&record, raw.data(), sizeof record);

    // Every command changes what is held and scanned, or lets held files go: none is for
    // anybody but root.
    const kernel::Caller caller = request.caller();
    if (!kernel::isRoot(caller)) {
        return EPERM;
    }

    switch (record.command) {
    case KVQ_CMD_ACTIVATE: {
        bool connected;
        {
            // lck covers only the question and is released before onaccess_activate, which takes
            // the activation mutex; that one comes before lck in the lock order. Without a daemon
            // nobody could answer a held access.
            std::lock_guard lock(*s.lck);
            connected = kvq_daemon_connected(s);
        }
        return connected ? onaccess_activate(s) : EPERM;
    }
    case KVQ_CMD_DEACTIVATE:
        // May take a while: it pauses repeatedly until the used list is empty or its pauses run
        // out.
        return onaccess_deactivate(s);
    case KVQ_CMD_PROBE:
        // Success tells the caller that the extension is loaded and takes its commands.
        return 0;
    case KVQ_CMD_EXCLUDE_SELF: {
        if (!s.kernel.canAllocate(sizeof(excl_record))) {
            return ENOMEM;
        }
        std::lock_guard lock(*s.lck);
        // Repeats are not merged: a process that excludes itself twice has two records, and
        // KVQ_CMD_INCLUDE_SELF removes one per call.
        s.excl.push_front(excl_record{caller.pid});
        return 0;
    }
    case KVQ_CMD_INCLUDE_SELF: {
        std::lock_guard lock(*s.lck);
        auto found = std::find_if(s.excl.begin(), s.excl.end(), [&](const excl_record& record) {
            return record.pid == caller.pid;
        });
        if (found == s.excl.end()) {
            return EPERM;
        }
        s.excl.erase(found);
        return 0;
    }
    case KVQ_CMD_ADD_PATH_RULE: {
        // The text need not contain a NUL, so the search is bounded. An empty text gives a rule of
        // length 0, which excluded_path skips.
        const std::size_t length = strnlen(record.text, KVQ_PATH_SIZE - 1);
        if (!s.kernel.canAllocate(sizeof(path_rule) + length + 1)) {
            return ENOMEM;
        }
        std::lock_guard lock(*s.lck);
        s.kctl_exclusions.push_front(
            path_rule{std::string(record.text, length), static_cast<std::uint32_t>(length)});
        return 0;
    }
    case KVQ_CMD_CLEAR_PATH_RULES: {
        std::lock_guard lock(*s.lck);
        s.kctl_exclusions.clear();
        return 0;
    }
    case KVQ_CMD_SCAN_NETWORK:
    case KVQ_CMD_SKIP_NETWORK: {
        std::lock_guard lock(*s.lck);
        // The flag means skip: with 1, onaccessctl_check leaves files on volumes that are not
        // local unscanned.
        s.scan_network = record.command == KVQ_CMD_SKIP_NETWORK ? 1 : 0;
        return 0;
    }
    case KVQ_CMD_SCAN_XATTR:
        // While this is 0, onaccess_listener defers an action that is exactly a read of extended
        // attributes; one combined with other rights is still looked at.
        s.kvq_scan_xattr = 1;
        return 0;
    case KVQ_CMD_SKIP_XATTR:
        s.kvq_scan_xattr = 0;
        return 0;
    case KVQ_CMD_ABORT: {
        std::lock_guard lock(*s.lck);
        for (kctl_entry* entry : s.kctl_used) {
            // Frees only accesses that are asleep past setup. They return allow, and the entry
            // stays on the used list until the daemon's COMPLETE recycles it.
            if (entry->waiters > 0 && !(entry->flags & KCTL_SETUP)) {
                entry->result = KVQ_RESULT_ABORT;
                s.kernel.wakeup(entry);
            }
        }
        return 0;
    }
    default:
        return EPERM;
    }
}

// Registration

int onaccessctl_register(kvq_extension& s) {
    // Both locks must exist before the control is registered, since a daemon may connect, and its
    // callbacks use them, as soon as that succeeds.
    s.lck = s.kernel.allocateMutex();
    if (!s.lck) {
        kvq_printf(s, "kvq: register: lck_mtx_alloc_init failed\n");
        return ENOMEM;
    }
    s.rwlck = s.kernel.allocateRwLock();
    if (!s.rwlck) {
        kvq_printf(s, "kvq: register: lck_rw_alloc_init failed\n");
        s.lck.reset();
        return ENOMEM;
    }
    const kernel::ControlRegistration registration{
        std::string(KVQ_CONTROL_NAME), true, KVQ_CONTROL_BUFFER_SIZE, KVQ_CONTROL_BUFFER_SIZE};
    if (int error = s.kernel.registerControl(registration, s, s.control)) {
        kvq_printf(s, "kvq: register: ctl_register failed: %d\n", error);
        s.rwlck.reset();
        s.lck.reset();
        return error;
    }
    // The two registered flags tell the destructor what is still to be withdrawn if a later step
    // fails.
    s.control_registered = true;
    if (int error = s.kernel.registerSysctl(kSysctlNode, s)) {
        kvq_printf(s, "kvq: register: sysctl_register_oid failed: %d\n", error);
        // A daemon that connected meanwhile keeps the control; unload withdraws it then.
        if (s.kernel.deregisterControl(s.control) == 0) {
            s.control_registered = false;
        }
        return error;
    }
    s.sysctl_registered = true;
    return 0;
}

int onaccessctl_deregister(kvq_extension& s) {
    // Taken exclusively, so this waits for running commands and keeps new ones out until unloading
    // is decided.
    std::unique_lock unload(*s.rwlck);
    {
        std::lock_guard lock(*s.lck);
        if (kvq_daemon_connected(s)) {
            return EBUSY;
        }
        s.excl.clear();
        s.kctl_exclusions.clear();
    }
    // The control goes first because this step can be refused; the sysctl node is then still in
    // place and the extension goes on taking commands.
    if (int error = s.kernel.deregisterControl(s.control)) {
        return error;
    }
    s.control_registered = false;
    s.kernel.unregisterSysctl(kSysctlNode);
    s.sysctl_registered = false;
    // Set before the lock is released, so a command that was waiting for it sees the flag and
    // returns EPERM.
    s.unloading = true;
    unload.unlock();
    kvq_printf(s, "Tavrel Anti-Virus on-access kext unloaded\n");
    return 0;
}

kvq_extension::~kvq_extension() {
    // The listener goes first, so that no new access is held while the rest is withdrawn. After a
    // successful unload both flags are false, and nothing is withdrawn twice.
    if (listener) {
        kernel.unlistenScope(std::move(listener));
    }
    if (sysctl_registered) {
        kernel.unregisterSysctl(kSysctlNode);
    }
    if (control_registered) {
        // A refusal leaves nothing to do: the host drops the control with its last reference.
        static_cast<void>(kernel.deregisterControl(control));
    }
}

int kvq_extension::connect(const kernel::ControlPeer& peer, void*& unitInfo) {
    return onaccess_connect(*this, peer, unitInfo);
}

int kvq_extension::disconnect(kernel::ControlUnit, void* unitInfo) {
    // unitInfo is the entry pointer that onaccess_connect handed out for this unit, so the cast
    // restores its real type.
    return onaccess_disconnect(*this, static_cast<kctl_entry*>(unitInfo));
}

int kvq_extension::send(kernel::ControlUnit, void* unitInfo, kernel::Packet&& message) {
    return onaccess_send(*this, static_cast<kctl_entry*>(unitInfo), std::move(message));
}

// The control has no socket options; the daemon's settings go through the sysctl commands instead.
int kvq_extension::setOption(kernel::ControlUnit, void*, int, std::span<const std::byte>) {
    return EPERM;
}

int kvq_extension::getOption(kernel::ControlUnit, void*, int, std::span<std::byte>, std::size_t&) {
    return EPERM;
}

int kvq_extension::handle(kernel::SysctlRequest& request) {
    return onaccessctl_sysctl(*this, request);
}

} // namespace tavrel::kvq
