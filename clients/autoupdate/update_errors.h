// The information words of the status record's error states (update_message.h), one enumeration
// per state, and the reasons a refused request gives. The daemon writes these words; its update
// log, TavrelUpdate and the tray agent each give every one of them a text, switching over these
// enumerations, so that a word added here is a word each of them has to name.
//
// Not for: the texts themselves, which are each reader's own (and localized by some).
// Threads: plain data and pure functions.
#pragma once

#include "clients/autoupdate/update_message.h"

#include <cstdint>
#include <optional>
#include <type_traits>

namespace tavrel::autoupdate {

// kGWStateDownloadError: a transfer from an HTTP or vendor server failed.
enum class GWDownloadError : std::int32_t {
    AccessDenied = 0,
    ProxyAuthenticationRequired = 1,
    TimedOut = 2,
    ServerNotFound = 3,
    ServerNotAvailable = 4, // an HTTP error answer or a redirect that leads nowhere
    ServerFileInvalid = 5,  // a fetched file did not match the catalogue's checksum or size
    ServerError = 6,        // the server cannot serve us (a vendor server without credentials)
    Unexpected = 7,         // a local failure during the transfer
    URLInvalid = 8,
    ProxyNotAvailable = 9,
};

// kGWStateCopyError: a copy from a mounted file share failed.
enum class GWCopyError : std::int32_t {
    ServerNotAvailable = 0,
    ServerError = 1,
    ServerFileInvalid = 2, // a copied file did not match the catalogue's checksum or size
    Unexpected = 3,
};

// kGWStateUpdateError: the installation failed.
enum class GWUpdateError : std::int32_t {
    HelperFailed = 0,         // the install helper failed or could not be waited for
    VerificationFailed = 1,   // the package failed its signed manifest
    CatalogueCacheFailed = 2, // the fetched files could not be brought into the catalogue cache
    ResumedHelperFailed = 3,  // an install helper watched again after a restart failed
    PermissionsFailed = 4,
    DataNotLoadable = 5, // the engine does not load the package's virus data whole
};

// kGWStateCheckError: the server's catalogue could not be checked.
enum class GWCheckError : std::int32_t {
    WrongProduct = 0,
    CatalogueCorrupt = 1,
    LocalFile = 2, // a local file or disk error
};

// kGWStateMountError: the file share could not be mounted.
enum class GWMountError : std::int32_t {
    InvalidCredentials = 0,
    ShareNotFound = 1,
    VolumeNotUsable = 2,
    BadURL = 3,
};

// How many words a state's enumeration has (they run from 0); 0 for a state without words.
constexpr std::int32_t gw_error_word_count(std::int32_t state) {
    switch (state) {
    case kGWStateDownloadError:
        return 10;
    case kGWStateCopyError:
        return 4;
    case kGWStateUpdateError:
        return 6;
    case kGWStateCheckError:
        return 3;
    case kGWStateMountError:
        return 4;
    default:
        return 0;
    }
}

template <typename Word> constexpr std::int32_t gw_error_state_of();
template <> constexpr std::int32_t gw_error_state_of<GWDownloadError>() {
    return kGWStateDownloadError;
}
template <> constexpr std::int32_t gw_error_state_of<GWCopyError>() {
    return kGWStateCopyError;
}
template <> constexpr std::int32_t gw_error_state_of<GWUpdateError>() {
    return kGWStateUpdateError;
}
template <> constexpr std::int32_t gw_error_state_of<GWCheckError>() {
    return kGWStateCheckError;
}
template <> constexpr std::int32_t gw_error_state_of<GWMountError>() {
    return kGWStateMountError;
}

// The word as its enumeration, or nullopt for a number outside it (a record from elsewhere).
template <typename Word> constexpr std::optional<Word> gw_error_word(std::int32_t word) {
    if (word < 0 || word >= gw_error_word_count(gw_error_state_of<Word>())) {
        return std::nullopt;
    }
    return static_cast<Word>(word);
}

// The states whose records carry an error word, each with an enumeration above.
inline constexpr std::int32_t kGWErrorStates[] = {kGWStateDownloadError, kGWStateCopyError,
                                                  kGWStateUpdateError, kGWStateCheckError,
                                                  kGWStateMountError};

// A reader's text for a record's word: `textOf` is called with the word as its state's
// enumeration (each reader overloads it once per enumeration, so a new word does not compile
// until the reader has a text for it); nullopt for a state without words or a number outside its
// enumeration.
template <typename TextOf>
using GWErrorText = std::optional<std::invoke_result_t<TextOf&, GWDownloadError>>;

template <typename Word, typename TextOf>
GWErrorText<TextOf> gw_error_text_of(std::int32_t word, TextOf& textOf) {
    const std::optional<Word> known = gw_error_word<Word>(word);
    if (!known) {
        return std::nullopt;
    }
    return textOf(*known);
}

template <typename TextOf>
GWErrorText<TextOf> gw_error_text(std::int32_t state, std::int32_t word, TextOf textOf) {
    switch (state) {
    case kGWStateDownloadError:
        return gw_error_text_of<GWDownloadError>(word, textOf);
    case kGWStateCopyError:
        return gw_error_text_of<GWCopyError>(word, textOf);
    case kGWStateUpdateError:
        return gw_error_text_of<GWUpdateError>(word, textOf);
    case kGWStateCheckError:
        return gw_error_text_of<GWCheckError>(word, textOf);
    case kGWStateMountError:
        return gw_error_text_of<GWMountError>(word, textOf);
    default:
        return std::nullopt;
    }
}

// The number a word travels as.
template <typename Word> constexpr std::int32_t gw_word(Word word) {
    return static_cast<std::int32_t>(word);
}

// Why the daemon refused a kGWUpdateNow, in the refusal's status part: its information word,
// the rest zero. Clients that read only the result word see a plain refusal.
enum class GWRefusal : std::int32_t {
    Unspecified = 0, // no usable server, or the update lock is held by another
    NoNetwork = 1,   // no IPv4 network: the run would have been skipped
};

} // namespace tavrel::autoupdate
