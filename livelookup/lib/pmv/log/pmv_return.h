// Return codes of the event library, shared by the HTTP client and the lookup service, which
// use the same numbers for their own results; the daemon turns them into result strings with
// pmv_return_to_string. Not for fatal misuse: that ends the process through pmv_log_assert.
#pragma once

enum PMV_RETURN : int {
    PMV_RETURN_OK = 0,
    PMV_RETURN_EXPIRED_VALUE = 1,
    PMV_RETURN_NO_UNUSED_ELEMENTS = 2,
    PMV_RETURN_IN_PROGRESS = 3,
    PMV_RETURN_UNCATEGORIZED = 4,
    PMV_RETURN_END_OF_FILE = 5,
    PMV_RETURN_WARN_ALREADY_INITIALIZED = 6,
    PMV_RETURN_WARN_WOULD_BLOCK = 7,
    PMV_RETURN_WARN_ALREADY_CLOSED = 8,
    PMV_RETURN_ERROR_NOT_INITIALIZED = 9,
    PMV_RETURN_ERROR_ALLOC = 10,
    PMV_RETURN_ERROR_INTERNAL = 11,
    PMV_RETURN_ERROR_NO_CONNECTION = 12,
    PMV_RETURN_ERROR_ALREADY_CONNECTED = 13,
    PMV_RETURN_ERROR_INVALID_URI = 14,
    PMV_RETURN_ERROR_BAD_MESSAGE = 15,
    PMV_RETURN_ERROR_ADDRESS_IN_USE = 16,
    PMV_RETURN_ERROR_INTERRUPTED = 17,
    PMV_RETURN_ERROR_COMMAND_NOT_RUN = 18,
    PMV_RETURN_ERROR_LOCK_NOT_TAKEN = 19,
    PMV_RETURN_ERROR_INCORRECT_STATE = 20,
    PMV_RETURN_ERROR_TIMED_OUT = 21,
    PMV_RETURN_ERROR_WRITE_FAILED = 22,
    PMV_RETURN_ERROR_NO_SPACE = 23,
    PMV_RETURN_INVALID_VALUE = 24,
};

// The code's name without its "PMV_RETURN_" prefix ("OK", "ERROR_TIMED_OUT"); null above 24.
const char* pmv_return_to_string(int code);
