// Interception: the vnode listener, its activation, the check that holds an access until the
// daemon's verdict, and the load and unload entry points.
#include "kext/onaccess/kvq_identity.h"
#include "kext/onaccess/kvq_rules.h"
#include "kext/onaccess/kvq_state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace tavrel::kvq {
namespace {

using Lock = std::unique_lock<kernel::Mutex>;

constexpr const char* kCheckName = "onaccessctl_check";

// msleep with lck, telling the caller the source line of the wait for its time-out log.
int sleep_at(kvq_extension& s, const void* channel, std::chrono::nanoseconds timeout,
             const char* wait_message, int& line, int caller_line = __builtin_LINE()) {
    line = caller_line;
    return s.kernel.sleep(channel, *s.lck, timeout, wait_message);
}

// Ends a check with allow (with lck held): nothing is asked of the daemon for this file.
std::uint32_t allow(kvq_extension& s, kctl_entry* entry) {
    entry->result = KVQ_RESULT_ALLOW;
    entry->flags &= static_cast<std::uint8_t>(~KCTL_SETUP);
    if (entry->waiters > 0) {
        s.kernel.wakeup(entry);
    }
    return vigimon_done(s, entry);
}

bool excluded_process(const kvq_extension& s, kernel::Pid pid) {
    return std::any_of(s.excl.begin(), s.excl.end(),
                       [pid](const excl_record& record) { return record.pid == pid; });
}

bool excluded_path(const kvq_extension& s, std::string_view path,
                   const kernel::Credential& credential) {
    if (kvq_builtin_rule_match(path, credential)) {
        return true;
    }
    return std::any_of(s.kctl_exclusions.begin(), s.kctl_exclusions.end(),
                       [&](const path_rule& rule) {
                           return rule.length > 0 && kvq_rule_match(path, rule.text, rule.length);
                       });
}

// A USED entry checking the same file whose verdict is still to come.
kctl_entry* find_check(kvq_extension& s, const kernel::Vnode& vnode) {
    const kernel::FileIdentity identity = vnode.identity();
    for (kctl_entry* entry : s.kctl_used) {
        if (entry->vnode && entry->result == KVQ_RESULT_NONE &&
            entry->vnode->identity() == identity) {
            return entry;
        }
    }
    return nullptr;
}

// Shares another access's check of the same file.
std::uint32_t join(kvq_extension& s, kctl_entry* entry) {
    // Every joining access waits for the verdict, whatever process or thread it comes from:
    // threads share their process's id, so an exemption by process id would let a sibling thread
    // of the accessor through while the file is read. The extension's own file I/O never comes
    // back here to deadlock on its check: it reads through the vnode it was handed, and the
    // host answers its own opens before asking the listener.
    entry->waiters += 1;
    int line = 0;
    const int error = sleep_at(s, entry, KVQ_WAIT_TIMEOUT, "onaccessctl_thread", line);
    if (error == EWOULDBLOCK) {
        kvq_printf(s, "kvq: [EWOULDBLOCK][vnode:%s] %s:%d \n",
                   kvq_pointer(entry->vnode.get()).c_str(), kCheckName, line);
        kvq_dump(s);
    }
    entry->waiters -= 1;
    if (entry->result == KVQ_RESULT_ABORT && !(entry->flags & KCTL_DISCONNECTED)) {
        return KVQ_RESULT_ALLOW;
    }
    return vigimon_done(s, entry);
}

// The part of a check that runs without lck: reads the file's attributes and its first bytes,
// computes the file's identity from them and its path, and queues the scan request to the
// entry's daemon. Answers false when the check is to allow (an empty or unreadable file, or a
// request that could not be made or queued).
bool send_scan_request(kvq_extension& s, kctl_entry* entry, kernel::Vnode& vnode,
                       const kernel::Context& context, std::uint32_t path_length,
                       std::uint32_t action) {
    kernel::VnodeAttributes attributes;
    int error;
    {
        const kvq_vfs_busy busy(s, entry);
        error = vnode.getAttributes(attributes, context);
    }
    if (error != 0 || attributes.dataSize == 0) {
        return false;
    }

    // No more than the file holds: a read that must find the end costs a second call.
    const auto sample =
        std::span(entry->message)
            .subspan(KVQ_SAMPLE_OFFSET, static_cast<std::size_t>(std::min<std::uint64_t>(
                                            attributes.dataSize, KVQ_SAMPLE_SIZE)));
    entry->uio->reset(0, kernel::IoDirection::Read);
    if (s.kernel.addIoVector(*entry->uio, sample) != 0) {
        kvq_printf(s, "kvq: check: uio_addiov failed\n");
        return false;
    }
    {
        const kvq_vfs_busy busy(s, entry);
        error = vnode.read(*entry->uio, context);
    }
    if (error != 0) {
        return false;
    }
    const std::size_t sampled = sample.size() - entry->uio->resid();

    const std::string_view path(entry->path_area().data(), path_length > 0 ? path_length - 1 : 0);
    kvq_file_digest digest;
    if (kvq_file_identity(attributes.changeTime, attributes.dataSize, sample.first(sampled), path,
                          digest) != 0) {
        return false;
    }
    kext_scan_request_header header;
    std::memcpy(&header, entry->message.data(), sizeof header); // keeps the reserved bytes
    header.file_id = kvq_file_id(digest);
    header.path_length = path_length;
    header.pid = static_cast<std::uint32_t>(context.pid);
    header.action = action;
    std::memcpy(entry->message.data(), &header, sizeof header);
    // The digest goes over the sample, which it has consumed.
    std::memcpy(entry->message.data() + KVQ_MESSAGE_HEADER_SIZE +
                    kext_scan_request_path_field(path_length),
                digest.data(), digest.size());

    const std::size_t size = kext_scan_request_size(path_length);
    kernel::Packet packet;
    if ((error = s.kernel.allocatePacket(size, packet)) != 0) {
        kvq_printf(s, "kvq: check: mbuf_allocpacket failed: %d\n", error);
        return false;
    }
    if ((error = s.kernel.copyIntoPacket(packet, 0, std::span(entry->message).first(size))) != 0) {
        kvq_printf(s, "kvq: check: mbuf_copyback failed: %d\n", error);
        return false;
    }
    bool disconnected;
    {
        std::lock_guard lock(*s.lck);
        disconnected = entry->flags & KCTL_DISCONNECTED;
    }
    if (disconnected) {
        return true; // the caller, back under lck, finds it disconnected and ends the check
    }
    if ((error = s.kernel.enqueuePacket(s.control, entry->unit, std::move(packet))) != 0) {
        kvq_printf(s, "kvq: check: ctl_enqueuembuf failed: %d\n", error);
        return false;
    }
    return true;
}

// Takes a free entry for this file and asks the daemon about it (lck held on entry and exit).
std::uint32_t scan(kvq_extension& s, kctl_entry* entry, Lock& lock,
                   const std::shared_ptr<kernel::Vnode>& vnode, const kernel::Context& context,
                   const kernel::Credential& credential, std::uint32_t action) {
    kvq_link_head(s, entry, kctl_list::used_list);
    entry->callback = 0;
    entry->count = 0;
    entry->flags &= static_cast<std::uint8_t>(~KCTL_VFSBUSY);
    entry->flags |= KCTL_SETUP;
    entry->vnode = vnode;
    entry->context = context;
    entry->result = KVQ_RESULT_NONE;

    const std::span<char> area = entry->path_area();
    std::size_t reported = 0;
    std::uint32_t path_length = 0;
    if (vnode->path(area, reported) != 0) {
        area[0] = '\0';
    } else {
        // Whatever the host reported, the path ends at its first NUL within the area.
        area[area.size() - 1] = '\0';
        path_length = static_cast<std::uint32_t>(strnlen(area.data(), area.size()) + 1);
        if (path_length > 1 &&
            excluded_path(s, std::string_view(area.data(), path_length - 1), credential)) {
            return allow(s, entry);
        }
    }

    lock.unlock();
    const bool asked = send_scan_request(s, entry, *vnode, context, path_length, action);
    lock.lock();
    if (!asked) {
        return allow(s, entry);
    }

    entry->flags &= static_cast<std::uint8_t>(~KCTL_SETUP);
    if (entry->result != KVQ_RESULT_NONE || (entry->flags & KCTL_DISCONNECTED)) {
        return vigimon_done(s, entry);
    }
    const void* original = entry->vnode.get(); // printed only when the wait runs out
    entry->waiters += 1;
    int line = 0;
    // The daemon's answer comes on the entry's unit: this thread reads it while it waits, so
    // the verdict wakes it without passing through another thread.
    line = __LINE__ + 1;
    const int error = s.kernel.sleepAwaitingUnit(entry, *s.lck, KVQ_WAIT_TIMEOUT,
                                                 "onaccessctl_scan", s.control, entry->unit);
    const bool disconnected = entry->flags & KCTL_DISCONNECTED;
    if (error != EWOULDBLOCK) {
        entry->waiters -= 1;
        if (entry->result == KVQ_RESULT_ABORT && !disconnected) {
            return KVQ_RESULT_ALLOW; // the entry waits on KCTL_USED for the daemon's COMPLETE
        }
        return vigimon_done(s, entry);
    }

    kvq_printf(s,
               "kvq: [EWOULDBLOCK][vnode:%s][original:%s][callback: %d count:%d ] %s:%d "
               "result:%d disconnected:%d\n",
               kvq_pointer(entry->vnode.get()).c_str(), kvq_pointer(original).c_str(),
               static_cast<int>(entry->callback), static_cast<int>(entry->count), kCheckName, line,
               static_cast<int>(entry->result), disconnected ? 1 : 0);
    kvq_dump(s);
    entry->waiters -= 1;
    if (entry->result == KVQ_RESULT_ABORT && !disconnected) {
        return KVQ_RESULT_ALLOW;
    }
    if (entry->flags & KCTL_SETUP) {
        kvq_printf(s, "kvq: vigimon_abort() in setup\n");
    }
    if (entry->waiters > 0) {
        kvq_wake_waiters(s, entry);
        return KVQ_RESULT_ALLOW;
    }
    // The entry stays on KCTL_USED without its file until the daemon's COMPLETE recycles it.
    entry->vnode.reset();
    entry->context.reset();
    return KVQ_RESULT_ALLOW;
}

} // namespace

std::uint32_t onaccessctl_check(kvq_extension& s, const std::shared_ptr<kernel::Vnode>& vnode,
                                const kernel::Context& context,
                                const kernel::Credential& credential, std::uint32_t action) {
    if (s.unloading) {
        return KVQ_RESULT_ALLOW;
    }
    const bool local = vnode->onLocalVolume();
    Lock lock(*s.lck);
    if (!local && s.scan_network == 1) {
        return KVQ_RESULT_NONE;
    }
    if (excluded_process(s, context.pid)) {
        return KVQ_RESULT_NONE;
    }

    // A daemon that is connected but answers nothing costs an access one wait, not more.
    const std::chrono::nanoseconds deadline = s.kernel.uptime() + KVQ_WAIT_TIMEOUT;
    kctl_entry* entry = nullptr;
    std::uint32_t result;
    for (;;) {
        if ((entry = find_check(s, *vnode)) != nullptr) {
            result = join(s, entry);
            break;
        }
        if (!s.kctl_free.empty()) {
            entry = s.kctl_free.front();
            result = scan(s, entry, lock, vnode, context, credential, action);
            break;
        }
        if (s.kctl_used.empty()) {
            return KVQ_RESULT_ALLOW; // no daemon connected
        }
        // A wait whose share of the time is used up times out at once.
        int line = 0;
        const int error =
            sleep_at(s, &s.kctl_free, deadline - s.kernel.uptime(), "onaccessctl_avail", line);
        if (error == EWOULDBLOCK) {
            kvq_printf(s, "kvq: [EWOULDBLOCK] %s:%d \n", kCheckName, line);
            kvq_dump(s);
            return KVQ_RESULT_ALLOW;
        }
    }
    if ((entry->flags & KCTL_DISCONNECTED) && entry->waiters == 0 && !(entry->flags & KCTL_SETUP)) {
        kvq_entry_free(s, entry);
    }
    return result;
}

int onaccess_listener(kvq_extension& s, const kernel::Credential& credential, std::uint32_t action,
                      const kernel::Context& context, const std::shared_ptr<kernel::Vnode>& vnode) {
    if (action == kernel::KAUTH_VNODE_READ_EXTATTRIBUTES && s.kvq_scan_xattr == 0) {
        return kernel::KAUTH_RESULT_DEFER;
    }
    if (s.stopping) {
        return kernel::KAUTH_RESULT_DEFER;
    }
    constexpr std::uint32_t kHeld = kernel::KAUTH_VNODE_READ_DATA | kernel::KAUTH_VNODE_EXECUTE |
                                    kernel::KAUTH_VNODE_READ_EXTATTRIBUTES;
    if ((action & kHeld) == 0 || (action & kernel::KAUTH_VNODE_ACCESS) != 0) {
        return kernel::KAUTH_RESULT_DEFER;
    }
    if (!vnode || !vnode->isRegular() || vnode->isSystem()) {
        return kernel::KAUTH_RESULT_DEFER;
    }
    return onaccessctl_check(s, vnode, context, credential, action) == KVQ_RESULT_DENY
               ? kernel::KAUTH_RESULT_DENY
               : kernel::KAUTH_RESULT_DEFER;
}

int onaccess_activate(kvq_extension& s) {
    std::lock_guard activation(s.listener_lck);
    if (s.listener) {
        return EPERM;
    }
    s.stopping = false;
    s.listener = s.kernel.listenScope(kernel::KAUTH_SCOPE_VNODE, s);
    return s.listener ? 0 : ENOMEM;
}

int onaccess_deactivate(kvq_extension& s) {
    std::lock_guard activation(s.listener_lck);
    if (!s.listener) {
        return EPERM;
    }
    s.kernel.unlistenScope(std::move(s.listener));
    s.stopping = true;
    for (int pause = 0;; ++pause) {
        {
            std::lock_guard lock(*s.lck);
            if (s.kctl_used.empty()) {
                return 0;
            }
            if (pause == KVQ_DEACTIVATION_PAUSES) {
                kvq_printf(s, "kvq: deactivating event listener failed\n");
                kvq_dump(s);
                return 0;
            }
        }
        s.kernel.delay(KVQ_DEACTIVATION_PAUSE);
    }
}

int kvq_extension::authorize(const kernel::Credential& credential, std::uint32_t action,
                             const kernel::Context& context,
                             const std::shared_ptr<kernel::Vnode>& vnode) {
    return onaccess_listener(*this, credential, action, context, vnode);
}

void kvq_extension_free::operator()(kvq_extension* extension) const {
    std::unique_ptr<kvq_extension> owned(extension);
}

int kvq_start(kernel::Kernel& kernel, kvq_extension_ptr& extension) {
    auto s = std::make_unique<kvq_extension>(kernel);
    {
        // The group's attributes are only needed to make the group.
        auto group_attributes =
            kernel.allocateResource(kernel::ResourceKind::LockGroupAttributes, "kvq");
        if (!group_attributes) {
            kvq_printf(*s, "kvq: start: lck_grp_attr_alloc_init failed\n");
            return ENOMEM;
        }
        s->lock_group = kernel.allocateResource(kernel::ResourceKind::LockGroup, "kvq");
        if (!s->lock_group) {
            kvq_printf(*s, "kvq: start: lck_grp_alloc_init failed\n");
            return ENOMEM;
        }
    }
    s->lock_attributes = kernel.allocateResource(kernel::ResourceKind::LockAttributes, "kvq");
    if (!s->lock_attributes) {
        kvq_printf(*s, "kvq: start: lck_attr_alloc_init failed\n");
        return ENOMEM;
    }
    s->malloc_tag = kernel.allocateResource(kernel::ResourceKind::MallocTag, "com.tavrel.kvq.kext");
    if (!s->malloc_tag) {
        kvq_printf(*s, "kvq: start: OSMalloc_Tagalloc failed\n");
        return ENOMEM;
    }
    if (int error = onaccessctl_register(*s)) {
        kvq_printf(*s, "kvq: start: onaccessctl_register() failed\n");
        return error;
    }
    extension.reset(s.release());
    return 0;
}

int kvq_stop(kvq_extension& extension) {
    if (int error = onaccessctl_deregister(extension)) {
        return error;
    }
    extension.malloc_tag.reset();
    extension.lock_attributes.reset();
    extension.lock_group.reset();
    return 0;
}

} // namespace tavrel::kvq
