/*
 * Reports a failed start in the log and on standard error, then unwinds to the caller with a
 * StartFailure.
 */
#include "scanserver/notifysocket/ss_exit.h"

#include "platform/log/client.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace tavrel {

void ss_exit(int status, std::string_view text) {
    log::log(nullptr, log::Level::Error, text);
    // The precision bounds the read, as a string_view need not end in a null.
    std::fprintf(stderr, "%s: %.*s\n", std::string(log::programName()).c_str(),
                 static_cast<int>(text.size()), text.data());
    throw StartFailure(status, std::string(text));
}

void ss_exit_errno(int errorNumber, std::string_view text) {
    ss_exit(errorNumber, std::string(text) + ": " + std::strerror(errorNumber));
}

} // namespace tavrel
