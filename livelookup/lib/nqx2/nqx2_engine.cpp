// The engine's life: memory initialisation in its fixed order, shutdown, the arena size, and
// the public request-context calls.

#include "livelookup/lib/nqx2/nqx2_internal.h"

#include <algorithm>

namespace {

// Set as the last step of nqx2_initialize_memory and cleared as the first step of nqx2_shutdown,
// so the context calls are refused while either one is at work.
std::atomic<bool> memory_ready{false};

// Takes the number of locks that exist, not an index, and destroys them from the highest down.
// After a partial start with 2 locks, it destroys 1 and then 0.
void destroy_locks(std::uint32_t created) {
    while (created > 0) {
        --created;
        nqx2_oem_spinlock_destroy(created);
    }
}

// Logs and returns 13 or 15 when the engine is not ready for `operation`.
std::uint32_t check_ready(const char* operation) {
    // Attributes are tested first because memory initialisation itself requires them, so the log
    // names the earliest step that was left out.
    if (!nqx2_internal_class_initialized(0)) {
        nqx2_log(1, "ERROR: nqx2_initialize_attributes() needs to be called before %s()",
                 operation);
        return NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTES;
    }
    if (!memory_ready) {
        nqx2_log(1, "ERROR: nqx2_initialize_memory() needs to be called before %s()", operation);
        return NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_MEMORY;
    }
    return NQX2_OK;
}

// Reads the settings into one shared buffer, so each text must be used before the next read
// replaces it. The unique id and the top level domain are read here just to prove that they are
// available. Contexts and cache come last, once the configuration has been accepted.
std::uint32_t load_settings() {
    char text[145];
    std::uint32_t length = 0;
    if (nqx2_internal_get_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, text, sizeof text,
                               &length) != NQX2_OK) {
        nqx2_log(1, "Unable to get the unique id");
        return NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTE;
    }
    if (nqx2_internal_get_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST, text, sizeof text,
                               &length) != NQX2_OK) {
        nqx2_log(1, "Unable to get the server list");
        return NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTE;
    }
    // The old selection is reset before the new server list goes in, and a fresh selection is
    // requested after it.
    nqx2_internal_selection_reset();
    nqx2_internal_set_server_list(text, length);
    nqx2_internal_set_server_selection_required();
    nqx2_internal_cache_ttl_reset();
    std::uint32_t result = nqx2_local_update_cache_ttls();
    if (result != NQX2_OK) {
        nqx2_log(1, "Unable to get cache ttl list");
        return result;
    }
    if (nqx2_internal_get_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, text,
                               sizeof text, &length) != NQX2_OK) {
        nqx2_log(1, "Unable to get the top level domain");
        return NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTE;
    }
    std::uint32_t sessions = 0;
    result = nqx2_internal_get_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS, &sessions);
    if (result != NQX2_OK) {
        nqx2_log(1, "Unable to get number of NQX sessions");
        return result;
    }
    result = nqx2_internal_context_nqx_init(sessions);
    if (result != NQX2_OK) {
        nqx2_log(1, "Failed to initialize contexts");
        return result;
    }
    return nqx2_internal_cache_init();
}

} // namespace

bool nqx2_internal_memory_initialized() {
    return memory_ready;
}

// Adds the needs of the contexts and the cache, the two parts that load_settings brings up from
// the arena.
std::uint64_t nqx2_get_memory_size(std::uint32_t request_contexts, std::uint32_t cache_entries) {
    return nqx2_internal_context_get_memory_size(request_contexts) +
           nqx2_internal_cache_get_memory_size(cache_entries);
}

std::uint32_t nqx2_initialize_memory(void* arena, std::uint64_t size) {
    if (!nqx2_internal_class_initialized(0)) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTES;
    }
    if (arena == nullptr || size == 0) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    if (memory_ready) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_MEMORY_ALREADY_INITIALIZED;
    }
    // The arena has to be registered before load_settings runs, since the context and cache set-up
    // follow from there.
    nqx2_internal_memory_initialize(arena, size);
    std::uint32_t created = 0;
    // Leaves `created` at the number of successful inits. If lock 2 fails, it is 2, and the
    // clean-up destroys just locks 1 and 0.
    for (; created < NQX2_LOCK_COUNT; ++created) {
        if (nqx2_oem_spinlock_init(created) != NQX2_OK) {
            break;
        }
    }
    std::uint32_t result =
        created == NQX2_LOCK_COUNT ? NQX2_OK : NQX2_ENUM_RETURN_TYPE_ERROR_INTERNAL;
    if (result == NQX2_OK) {
        result = load_settings();
    }
    if (result != NQX2_OK) {
        // The cache is shut down while the locks still exist, the same order as in nqx2_shutdown.
        // memory_ready is still false here, so a later call is not turned away as already
        // initialised.
        nqx2_internal_cache_shutdown();
        destroy_locks(created);
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_INTERNAL_ERRORS);
        return result;
    }
    nqx2_internal_feedback_reset();
    memory_ready = true;
    return NQX2_OK;
}

std::uint32_t nqx2_shutdown() {
    // Cleared before anything is torn down, so that new context calls fail in check_ready and do
    // not reach a cache or locks that are going away.
    memory_ready = false;
    nqx2_internal_attribute_registry_clear();
    nqx2_internal_cache_shutdown();
    destroy_locks(NQX2_LOCK_COUNT);
    nqx2_internal_selection_reset();
    return NQX2_OK;
}

std::uint32_t nqx2_create_context(nqx2_params* params) {
    if (params == nullptr) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    const std::uint32_t ready = check_ready("nqx2_create_context");
    if (ready != NQX2_OK) {
        // A call made too early also counts as an internal error, while a null `params` is
        // returned without counting.
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_INTERNAL_ERRORS);
        return ready;
    }
    return nqx2_internal_context_nqx_new(params);
}

std::uint32_t nqx2_close_context(nqx2_params* params) {
    if (params == nullptr) {
        return NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER;
    }
    const std::uint32_t ready = check_ready("nqx2_close_context");
    if (ready != NQX2_OK) {
        nqx2_internal_statistic_increment(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_INTERNAL_ERRORS);
        return ready;
    }
    // The selection is cancelled while `params` still has its context; the free that follows gives
    // the context up.
    nqx2_internal_cancel_server_selection(params);
    return nqx2_internal_context_nqx_free(params);
}
