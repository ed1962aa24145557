// SHA-1 (FIPS 180-1) for the live-lookup libraries: the protocol engine hashes long URL paths
// and cache keys with it, the DNS library its name encodings. Built on OpenSSL's EVP digests.
// Quirks the callers rely on: hashing empty data fails, and so does an update of length 0; an
// update after the final step marks the context corrupted. Failure hooks let tests make every
// n-th call of an operation fail. Not for security decisions: SHA-1 only names things here.
//
// Threads: a context belongs to one thread; tavrel_sha1 and the hooks may be used from any.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t TAVREL_SHA1_DIGEST_SIZE = 20;

enum TAVREL_SHA1_RESULT : int {
    TAVREL_SHA1_SUCCESS = 0,
    TAVREL_SHA1_NULL = 1,        // a null context, data or output
    TAVREL_SHA1_EMPTY_INPUT = 2, // an update of length 0
    TAVREL_SHA1_STATE_ERROR = 3, // used after the final step, or corrupted
    TAVREL_SHA1_FAILURE = 4,     // the digest failed (or a failure hook said so)
};

struct TAVREL_SHA1_CONTEXT {
    void* digest; // OpenSSL's EVP_MD_CTX while the context is open
    bool computed;
    bool corrupted;
};

// Every init must end with a final, which releases the context whatever it returns.
int tavrel_sha1_init(TAVREL_SHA1_CONTEXT* context);
int tavrel_sha1_update(TAVREL_SHA1_CONTEXT* context, const void* data, std::size_t length);
int tavrel_sha1_final(TAVREL_SHA1_CONTEXT* context, unsigned char output[TAVREL_SHA1_DIGEST_SIZE]);

// The digest of data in output, big-endian. Returns output, or null with output[0] set to 0.
unsigned char* tavrel_sha1(const void* data, std::size_t length,
                           unsigned char output[TAVREL_SHA1_DIGEST_SIZE]);

// Failure injection: with n > 0, every n-th call of that operation fails; 0 turns it off.
void tavrel_sha1_init_config(int n);
void tavrel_sha1_update_config(int n);
void tavrel_sha1_final_config(int n);
void tavrel_sha1_config(int n);
// The next tavrel_sha1 call fails.
void tavrel_sha1_fail_next_call();
