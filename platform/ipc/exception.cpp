/*
 * Builds the exception by moving both strings in, so temporaries are not copied.
 */
#include "platform/ipc/exception.h"

#include <utility>

namespace ns {

Exception::Exception(std::string exceptionName, std::string exceptionReason)
    : name(std::move(exceptionName)), reason(std::move(exceptionReason)) {}

} // namespace ns
