// NQXLibrary: the calls the lookup facade makes into the lookup service library (nqx3 and,
// through its attribute functions, the protocol engine), behind one interface so that the
// facade's set-up order, values and failure handling can be checked against a recording fake.
// Not for anything the facade does not call, and not a general wrapper of nqx3.
//
// Threads: as nqx3.h: attribute, request and check calls from any client thread; start() on the
// service thread; init() while no service thread runs.
#pragma once

#include "livelookup/lib/nqx3/nqx3.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tavrel {

class NQXLibrary {
  public:
    virtual ~NQXLibrary() = default;

    // Attributes of either class; results are PMV_RETURN codes.
    virtual int setAttributeUnsigned(std::uint32_t id, std::uint32_t value) = 0;
    virtual int setAttributeString(std::uint32_t id, const std::string& text) = 0;
    // `length` is the buffer size in and the text length out.
    virtual int getAttributeString(std::uint32_t id, char* buffer, std::uint32_t* length) = 0;

    virtual int init(std::uint64_t memorySize, NQX3_RESPONSE_CALLBACK responseCallback) = 0;
    // Runs the service's event loop; returns once stop() was called.
    virtual int start() = 0;
    virtual int stop() = 0;

    virtual int requestUrl(std::uint32_t* requestId, const char* host, std::uint32_t hostLength,
                           const char* path, std::uint32_t pathLength) = 0;
    virtual int requestIp(std::uint32_t* requestId, const char* address,
                          std::uint32_t addressLength) = 0;
    virtual int responseCheck(std::uint32_t requestId, char* description,
                              std::uint32_t* descriptionLength, std::uint32_t flags) = 0;
};

// The process's one lookup service library.
std::unique_ptr<NQXLibrary> makeNQXServiceLibrary();

} // namespace tavrel
