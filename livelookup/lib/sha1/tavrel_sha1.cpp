/*
 * Computes SHA-1 digests through OpenSSL, either step by step on a context or in one call, with
 * counters that can make chosen calls fail. A context goes through init, updates and final; its
 * digest pointer and its computed and corrupted flags decide which steps are still accepted. The
 * one-call form runs the same sequence on a local context, so hooks set for the single steps act
 * on it as well. Hooks and the one-shot flag are process-wide atomics, shared by all callers.
 */
#include "livelookup/lib/sha1/tavrel_sha1.h"

#include <atomic>
#include <openssl/evp.h>

namespace {

// One failure hook: every n-th call fails while n > 0.
class FailureHook {
  public:
    // Restarts the count too, so the next failure is the n-th call from here, whatever was counted
    // before.
    void configure(int n) {
        every_.store(n, std::memory_order_relaxed);
        calls_.store(0, std::memory_order_relaxed);
    }
    bool should_fail() {
        const int n = every_.load(std::memory_order_relaxed);
        if (n <= 0) {
            return false;
        }
        // fetch_add returns the old count, hence the + 1: with n = 3 the sums run 1, 2, 3 and the
        // third call fails, then the sixth.
        return (calls_.fetch_add(1, std::memory_order_relaxed) + 1) % n == 0;
    }

  private:
    std::atomic<int> every_{0};
    std::atomic<unsigned long> calls_{0};
};

FailureHook init_hook;
FailureHook update_hook;
FailureHook final_hook;
FailureHook whole_hook;
std::atomic<bool> fail_next{false};

EVP_MD_CTX* digest_of(TAVREL_SHA1_CONTEXT* context) {
    return static_cast<EVP_MD_CTX*>(context->digest);
}

// Nulling the pointer makes a repeated release harmless, since EVP_MD_CTX_free ignores null.
void release(TAVREL_SHA1_CONTEXT* context) {
    EVP_MD_CTX_free(digest_of(context));
    context->digest = nullptr;
}

} // namespace

int tavrel_sha1_init(TAVREL_SHA1_CONTEXT* context) {
    if (context == nullptr) {
        return TAVREL_SHA1_NULL;
    }
    context->digest = nullptr;
    context->computed = false;
    context->corrupted = false;
    // The fields are set before this point, so a failed init still leaves a context that final
    // accepts and answers with a state error.
    if (init_hook.should_fail()) {
        return TAVREL_SHA1_FAILURE;
    }
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    if (digest == nullptr || EVP_DigestInit_ex(digest, EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(digest);
        return TAVREL_SHA1_FAILURE;
    }
    context->digest = digest;
    return TAVREL_SHA1_SUCCESS;
}

int tavrel_sha1_update(TAVREL_SHA1_CONTEXT* context, const void* data, std::size_t length) {
    if (context == nullptr || data == nullptr) {
        return TAVREL_SHA1_NULL;
    }
    if (length == 0) {
        return TAVREL_SHA1_EMPTY_INPUT;
    }
    // Tested after the length, so an empty update following final reports empty input and does not
    // mark the context.
    if (context->computed) {
        context->corrupted = true;
        return TAVREL_SHA1_STATE_ERROR;
    }
    if (context->corrupted || context->digest == nullptr) {
        return TAVREL_SHA1_STATE_ERROR;
    }
    // A failure here leaves the hashed prefix unknown, so the context is marked and final will
    // refuse to give a digest.
    if (update_hook.should_fail() || EVP_DigestUpdate(digest_of(context), data, length) != 1) {
        context->corrupted = true;
        return TAVREL_SHA1_FAILURE;
    }
    return TAVREL_SHA1_SUCCESS;
}

int tavrel_sha1_final(TAVREL_SHA1_CONTEXT* context, unsigned char output[TAVREL_SHA1_DIGEST_SIZE]) {
    if (context == nullptr || output == nullptr) {
        return TAVREL_SHA1_NULL;
    }
    if (context->corrupted || context->computed || context->digest == nullptr) {
        release(context);
        return TAVREL_SHA1_STATE_ERROR;
    }
    unsigned int written = 0;
    const bool failed = final_hook.should_fail() ||
                        EVP_DigestFinal_ex(digest_of(context), output, &written) != 1 ||
                        written != TAVREL_SHA1_DIGEST_SIZE;
    release(context);
    // Set after a failed final as well: the digest is gone either way, and later updates must be
    // refused.
    context->computed = true;
    return failed ? TAVREL_SHA1_FAILURE : TAVREL_SHA1_SUCCESS;
}

unsigned char* tavrel_sha1(const void* data, std::size_t length,
                           unsigned char output[TAVREL_SHA1_DIGEST_SIZE]) {
    if (output == nullptr) {
        return nullptr;
    }
    // The exchange consumes the flag, so exactly one call fails even with several threads; that
    // call is not counted by whole_hook.
    const bool forced = fail_next.exchange(false, std::memory_order_relaxed);
    if (forced || whole_hook.should_fail() || data == nullptr || length == 0) {
        output[0] = 0;
        return nullptr;
    }
    TAVREL_SHA1_CONTEXT context;
    int result = tavrel_sha1_init(&context);
    if (result == TAVREL_SHA1_SUCCESS) {
        result = tavrel_sha1_update(&context, data, length);
        // Runs even after a failed update, because final is what frees the digest; the earlier
        // error is kept as the result.
        const int finished = tavrel_sha1_final(&context, output);
        if (result == TAVREL_SHA1_SUCCESS) {
            result = finished;
        }
    }
    if (result != TAVREL_SHA1_SUCCESS) {
        output[0] = 0;
        return nullptr;
    }
    return output;
}

void tavrel_sha1_init_config(int n) {
    init_hook.configure(n);
}
void tavrel_sha1_update_config(int n) {
    update_hook.configure(n);
}
void tavrel_sha1_final_config(int n) {
    final_hook.configure(n);
}
void tavrel_sha1_config(int n) {
    whole_hook.configure(n);
}
void tavrel_sha1_fail_next_call() {
    fail_next.store(true, std::memory_order_relaxed);
}
