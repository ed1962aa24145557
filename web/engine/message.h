// ZTK::Message: the flow of one part of an HTTP message (a header block, a body), adding
// metadata completeness, a broken flag and case-insensitive field access to the flow operations.
// Names and values are byte strings.
// Threads: a message belongs to one engine and is used by one thread at a time.
// Not for: parsing (web/engine/http/http_header.h implements it for header blocks).
#pragma once

#include "web/engine/flow.h"

#include <string>
#include <string_view>

namespace ZTK {

class Message : public Flow {
  public:
    virtual bool isMetadataComplete() const = 0;
    virtual bool isBroken() const;
    virtual bool hasField(std::string_view name) const = 0;
    virtual std::string getFieldValue(std::string_view name) const = 0;
    virtual void setFieldValue(const std::string& name, const std::string& value) = 0;
    virtual void deleteField(const std::string& name) = 0;
    virtual std::string headers() const = 0;
};

} // namespace ZTK
