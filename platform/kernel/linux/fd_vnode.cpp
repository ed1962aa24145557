#include "platform/kernel/linux/fd_vnode.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace tavrel::kernel::host {
namespace {

// statfs magic numbers of the network file systems Linux mounts; the kernel's own values.
constexpr std::array<unsigned long, 11> kNetworkMagics{
    0x6969,     // NFS
    0x517B,     // SMB
    0xFF534D42, // CIFS
    0xFE534D42, // SMB2
    0x564C,     // NCP
    0x73757245, // CODA
    0x5346414F, // AFS (OpenAFS)
    0x6B414653, // AFS (kernel client)
    0x01021997, // 9P
    0x00C36400, // Ceph
    0x47504653, // GPFS
};

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Sequential reads are served from reads of this size: the chunks a scan asks for cost one
// system call a window instead of one each.
constexpr std::size_t kReadWindowSize = 64 * 1024;

VnodeAttributes attributesOf(const struct stat& status) {
    VnodeAttributes attributes;
    attributes.changeTime = {static_cast<std::int64_t>(status.st_ctim.tv_sec),
                             static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
    attributes.dataSize = static_cast<std::uint64_t>(status.st_size);
    return attributes;
}

// "/proc/self/fd/N", NUL-terminated, without an allocation per access.
struct DescriptorLink {
    static constexpr std::string_view kFolder = "/proc/self/fd/";

    explicit DescriptorLink(int fd) {
        std::copy(kFolder.begin(), kFolder.end(), text.begin());
        char* const end =
            std::to_chars(text.data() + kFolder.size(), text.data() + text.size() - 1, fd).ptr;
        *end = '\0';
    }
    const char* c_str() const { return text.data(); }
    // The name within the folder: the descriptor's number.
    const char* entry() const { return text.data() + kFolder.size(); }
    std::array<char, 32> text{};
};

DescriptorLink descriptorLink(int fd) {
    return DescriptorLink(fd);
}

// This process's descriptor folder, opened once: reading a link in it skips resolving
// "/proc/self" at every access. -1 when it cannot be opened (then the full name is used). The
// folder names the process that opened it, so a forked child stops using it.
std::atomic<bool> forkedSinceOpening{false};

int descriptorFolder() {
    static const int folder = [] {
        ::pthread_atfork(nullptr, nullptr, [] { forkedSinceOpening = true; });
        return ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }();
    return forkedSinceOpening ? -1 : folder;
}

// Writes all of io's bytes through `fd` at io's offset: 0, or the error that stopped it.
int pwriteAll(int fd, IoDescriptor& io) {
    while (io.resid() > 0) {
        if (io.currentOffset() > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return EFBIG;
        }
        const std::span<std::byte> from = io.remaining();
        const ssize_t put =
            ::pwrite(fd, from.data(), from.size(), static_cast<off_t>(io.currentOffset()));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            return errno;
        }
        io.advance(static_cast<std::size_t>(put));
    }
    return 0;
}

} // namespace

bool isNetworkFileSystem(long magic) {
    const auto value = static_cast<unsigned long>(static_cast<unsigned int>(magic));
    return std::find(kNetworkMagics.begin(), kNetworkMagics.end(), value) != kNetworkMagics.end();
}

FdVnode::FdVnode(UniqueFd fd) : fd_(std::move(fd)) {
    struct stat status {};
    if (::fstat(fd_.get(), &status) == 0) {
        identity_ = {static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(status.st_ino)};
        regular_ = S_ISREG(status.st_mode);
        // Network file systems have no block device: they are mounted on anonymous device
        // numbers (major 0), like the pseudo and memory ones.
        onBlockDevice_ = major(status.st_dev) != 0;
        attributes_ = attributesOf(status);
        attributesCurrent_ = true;
    }
}

bool FdVnode::onLocalVolume() const {
    if (onBlockDevice_) {
        return true;
    }
    struct statfs volume {};
    if (::fstatfs(fd_.get(), &volume) != 0) {
        return true; // the kernel always knows a vnode's volume; an unreadable one is scanned
    }
    return !isNetworkFileSystem(static_cast<long>(volume.f_type));
}

int FdVnode::path(std::span<char> buffer, std::size_t& length) const {
    std::array<char, 4097> link{};
    const DescriptorLink name(fd_.get());
    const int folder = descriptorFolder();
    const ssize_t got = folder >= 0 ? ::readlinkat(folder, name.entry(), link.data(), link.size())
                                    : ::readlink(name.c_str(), link.data(), link.size());
    if (got < 0) {
        return errno;
    }
    if (static_cast<std::size_t>(got) >= link.size()) {
        return ENAMETOOLONG;
    }
    std::string_view text(link.data(), static_cast<std::size_t>(got));
    if (text.empty() || text.front() != '/') {
        return ENOENT; // not a name in the file-system tree
    }
    // An unlinked file's link carries the suffix; a linked file may carry it in its own name.
    struct stat status {};
    if (text.ends_with(kDeletedSuffix) && ::fstat(fd_.get(), &status) == 0 &&
        status.st_nlink == 0) {
        text.remove_suffix(kDeletedSuffix.size());
    }
    if (text.size() + 1 > buffer.size()) {
        if (!buffer.empty()) {
            buffer[0] = '\0';
        }
        return ENOSPC;
    }
    std::copy(text.begin(), text.end(), buffer.begin());
    buffer[text.size()] = '\0';
    length = text.size() + 1;
    return 0;
}

int FdVnode::getAttributes(VnodeAttributes& attributes, const Context&) {
    if (attributesCurrent_) {
        attributes = attributes_;
        return 0;
    }
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) {
        return errno;
    }
    attributes = attributesOf(status);
    return 0;
}

int FdVnode::writable(int& error) {
    attributesCurrent_ = false; // the file is about to change
    forgetWindow();
    std::lock_guard lock(writerMutex_);
    if (!writer_) {
        writer_.reset(::open(descriptorLink(fd_.get()).c_str(), O_WRONLY | O_CLOEXEC));
        if (!writer_) {
            error = errno;
            return -1;
        }
    }
    return writer_.get();
}

int FdVnode::setDataSize(std::uint64_t size, const Context&) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return EFBIG;
    }
    int error = 0;
    const int fd = writable(error);
    if (fd < 0) {
        return error;
    }
    const int result = ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
    forgetWindow(); // a read made meanwhile may hold what was cut
    return result;
}

ssize_t FdVnode::readAt(std::byte* into, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t got = ::pread(fd_.get(), into, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) {
            return got >= 0 ? got : -errno;
        }
    }
}

std::size_t FdVnode::takeFromWindowLocked(IoDescriptor& io) {
    const std::uint64_t offset = io.currentOffset();
    if (window_ == nullptr || offset < windowStart_ || offset >= windowStart_ + windowLength_) {
        return 0;
    }
    const std::size_t from = static_cast<std::size_t>(offset - windowStart_);
    const std::span<std::byte> into = io.remaining();
    const std::size_t count = std::min(into.size(), windowLength_ - from);
    std::memcpy(into.data(), window_.get() + from, count);
    io.advance(count);
    return count;
}

void FdVnode::forgetWindow() {
    std::lock_guard lock(windowMutex_);
    windowLength_ = 0;
}

int FdVnode::read(IoDescriptor& io, const Context&) {
    std::lock_guard lock(windowMutex_);
    while (io.resid() > 0) {
        const std::uint64_t offset = io.currentOffset();
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return EINVAL;
        }
        if (takeFromWindowLocked(io) > 0) {
            lastReadEnd_ = io.currentOffset(); // the rest of the chunk is read on from here
            continue;
        }
        const std::span<std::byte> into = io.remaining();
        if (offset == lastReadEnd_ && into.size() < kReadWindowSize) {
            // Past the window, where the last read ended: the next window is read. A read that
            // meets the end of the file is made again, like any other, by the next request,
            // so a file that grew meanwhile is read on.
            if (window_ == nullptr) {
                window_.reset(new std::byte[kReadWindowSize]);
            }
            const ssize_t got = readAt(window_.get(), kReadWindowSize, offset);
            windowStart_ = offset;
            windowLength_ = got > 0 ? static_cast<std::size_t>(got) : 0;
            if (got < 0) {
                return static_cast<int>(-got);
            }
            if (got == 0) {
                break; // end of file
            }
            continue;
        }
        const ssize_t got = readAt(into.data(), into.size(), offset);
        if (got < 0) {
            return static_cast<int>(-got);
        }
        if (got == 0) {
            break; // end of file
        }
        io.advance(static_cast<std::size_t>(got));
    }
    lastReadEnd_ = io.currentOffset();
    return 0;
}

int FdVnode::write(IoDescriptor& io, const Context&) {
    int error = 0;
    const int fd = writable(error);
    if (fd < 0) {
        return error;
    }
    const int result = pwriteAll(fd, io);
    forgetWindow(); // a read made meanwhile may hold what was overwritten
    return result;
}

} // namespace tavrel::kernel::host
