/*
 * Base behaviour of services and user clients: a property store under a lock, and the argument
 * checks that run before a dispatch function.
 */
#include "platform/kernel/iokit.h"

namespace tavrel::kernel {

void IOService::setProperty(std::string_view key, pl::Value value) {
    std::lock_guard lock(mutex_);
    properties_.set(key, std::move(value));
}

std::optional<pl::Value> IOService::property(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const pl::Value* value = properties_.find(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied while the lock is held, since the pointer leads into properties_.
    return *value;
}

IOReturn IOService::setProperties(const pl::Value&) {
    return kIOReturnUnsupported;
}

IOReturn IOUserClient::externalMethod(std::uint32_t, ExternalMethodArguments& arguments,
                                      const ExternalMethodDispatch* dispatch, void* target,
                                      void* reference) {
    if (dispatch == nullptr || dispatch->function == nullptr) {
        return kIOReturnUnsupported;
    }
    const auto sizeMatches = [](std::uint32_t check, std::size_t actual) {
        return check == kIOUCVariableStructureSize || check == actual;
    };
    // Scalar output capacity is a minimum, but a fixed structure output size must match exactly:
    // an entry giving 1 scalar accepts a capacity of 4, while one giving 16 bytes refuses 32.
    if (dispatch->checkScalarInputCount != arguments.scalarInput.size() ||
        !sizeMatches(dispatch->checkStructureInputSize, arguments.structureInput.size()) ||
        dispatch->checkScalarOutputCount > arguments.scalarOutputCapacity ||
        (dispatch->checkStructureOutputSize != kIOUCVariableStructureSize &&
         dispatch->checkStructureOutputSize != arguments.structureOutputCapacity)) {
        return kIOReturnBadArgument;
    }
    // Scalars can be written by index at once; the structure is only reserved, stays empty, and
    // must be grown by the function. Reserving the variable-size marker would request about 4 GB.
    arguments.scalarOutput.assign(dispatch->checkScalarOutputCount, 0);
    if (dispatch->checkStructureOutputSize != kIOUCVariableStructureSize) {
        arguments.structureOutput.reserve(dispatch->checkStructureOutputSize);
    }
    return dispatch->function(target, reference, arguments);
}

} // namespace tavrel::kernel
