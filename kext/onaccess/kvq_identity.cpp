#include "kext/onaccess/kvq_identity.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <openssl/evp.h>

namespace tavrel::kvq {
namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Fetched once: a digest named by its legacy handle is looked up again on every use, and that
// lookup (name tables, locks, allocations) cost more than hashing one access's input.
const EVP_MD* sha256() {
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched;
}

} // namespace

int kvq_file_identity(const kernel::TimeSpec& change_time, std::uint64_t data_size,
                      std::span<const std::byte> sample, std::string_view path,
                      kvq_file_digest& digest) {
    if (sample.size() > KVQ_SAMPLE_SIZE || path.size() >= KVQ_PATH_SIZE) {
        return EINVAL;
    }
    // One contiguous input: the largest is 16 + 8 + 512 + 1023 bytes.
    std::array<std::byte, 16 + 8 + KVQ_SAMPLE_SIZE + KVQ_PATH_SIZE> input;
    std::size_t used = 0;
    const auto append = [&](const void* bytes, std::size_t count) {
        std::memcpy(input.data() + used, bytes, count);
        used += count;
    };
    const std::int64_t seconds = change_time.seconds;
    const std::int64_t nanoseconds = change_time.nanoseconds;
    append(&seconds, sizeof seconds);
    append(&nanoseconds, sizeof nanoseconds);
    append(&data_size, sizeof data_size);
    append(sample.data(), sample.size());
    append(path.data(), path.size());

    // One context per accessing thread, kept: each access would otherwise allocate one.
    thread_local std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    unsigned int length = 0;
    if (sha256() == nullptr || !context ||
        EVP_DigestInit_ex2(context.get(), sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), input.data(), used) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        return ENOMEM;
    }
    return 0;
}

std::uint32_t kvq_file_id(const kvq_file_digest& digest) {
    return static_cast<std::uint32_t>(digest[0]) << 24 |
           static_cast<std::uint32_t>(digest[1]) << 16 |
           static_cast<std::uint32_t>(digest[2]) << 8 | static_cast<std::uint32_t>(digest[3]);
}

} // namespace tavrel::kvq
