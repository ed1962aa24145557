#include "platform/plist/codec.h"

#include "platform/plist/encode_checks.h"
#include "platform/plist/readers.h"
#include "platform/plist/writers.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <plist/plist.h>
#include <string>
#include <vector>

namespace pl {
namespace {

struct NodeDeleter {
    void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Builds a libplist tree for XML from a Value, refusing what XML or libplist would get wrong.
class TreeBuilder {
  public:
    TreeBuilder() : checks_(Format::Xml) {}

    Node build(const Value& value, std::size_t depth) {
        switch (value.type()) {
        case Type::Null:
            checks_.refuseNull();
            return nullptr;
        case Type::Boolean:
            return Node(plist_new_bool(*value.ifBool() ? 1 : 0));
        case Type::Integer:
            return integer(value);
        case Type::Real:
            return Node(plist_new_real(*value.ifReal()));
        case Type::String:
            return checks_.text(*value.ifString())
                       ? Node(plist_new_string(value.ifString()->c_str()))
                       : nullptr;
        case Type::Data: {
            const Data& data = *value.ifData();
            static const char kEmpty = 0;
            const char* bytes = data.empty() ? &kEmpty : reinterpret_cast<const char*>(data.data());
            return Node(plist_new_data(bytes, data.size()));
        }
        case Type::Date:
            return date(*value.ifDate());
        case Type::Array:
            return array(*value.ifArray(), depth);
        case Type::Dictionary:
            return dictionary(*value.ifDictionary(), depth);
        }
        checks_.fail("unknown value type");
        return nullptr;
    }

    std::string error() const { return checks_.error(); }

  private:
    // libplist keeps integers as uint64 plus a byte length: 8 for signed values, 16 for
    // unsigned ones above INT64_MAX. Its public constructor only makes the former, so those are
    // parsed from XML, which is the one public way to the latter.
    Node integer(const Value& value) {
        if (auto signedValue = value.ifInteger()) {
            return Node(plist_new_uint(static_cast<std::uint64_t>(*signedValue)));
        }
        const std::string xml =
            "<plist><integer>" + std::to_string(*value.ifUnsigned()) + "</integer></plist>";
        plist_t node = nullptr;
        plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
        if (node == nullptr) {
            checks_.fail("libplist refused an unsigned integer");
        }
        return Node(node);
    }

    Node date(Date date) {
        detail::DateParts parts;
        if (!checks_.date(date, parts)) {
            return nullptr;
        }
        return Node(plist_new_date(static_cast<std::int32_t>(parts.wholeSeconds),
                                   static_cast<std::int32_t>(parts.microseconds)));
    }

    Node array(const Array& items, std::size_t depth) {
        if (!checks_.enter(depth)) {
            return nullptr;
        }
        Node node(plist_new_array());
        for (std::size_t i = 0; i < items.size(); ++i) {
            Node item = build(items[i], depth + 1);
            if (!item) {
                checks_.addPathPart(std::to_string(i));
                return nullptr;
            }
            plist_array_append_item(node.get(), item.release());
        }
        return node;
    }

    Node dictionary(const Dictionary& entries, std::size_t depth) {
        if (!checks_.enter(depth)) {
            return nullptr;
        }
        Node node(plist_new_dict());
        for (const auto& [key, value] : entries) {
            Node item = checks_.text(key) ? build(value, depth + 1) : nullptr;
            if (!item) {
                checks_.addPathPart(key);
                return nullptr;
            }
            plist_dict_set_item(node.get(), key.c_str(), item.release());
        }
        return node;
    }

    detail::EncodeChecks checks_;
};

// libplist writes a carriage return raw, and XML readers turn raw ones into line feeds; our own
// output has none apart from string content, so escaping them all is exact.
std::vector<std::uint8_t> escapeCarriageReturns(const char* xml, std::size_t length) {
    std::vector<std::uint8_t> out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        if (xml[i] == '\r') {
            static constexpr std::string_view kEscaped = "&#13;";
            out.insert(out.end(), kEscaped.begin(), kEscaped.end());
        } else {
            out.push_back(static_cast<std::uint8_t>(xml[i]));
        }
    }
    return out;
}

} // namespace

DecodeResult decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxInputSize) {
        DecodeResult result;
        result.error = "property list larger than " + std::to_string(kMaxInputSize) + " bytes";
        return result;
    }
    static constexpr char kBinaryPrefix[] = {'b', 'p', 'l', 'i', 's', 't'};
    if (bytes.size() >= sizeof(kBinaryPrefix) &&
        std::memcmp(bytes.data(), kBinaryPrefix, sizeof(kBinaryPrefix)) == 0) {
        return detail::readBinary(bytes);
    }
    return detail::readXml(bytes);
}

DecodeResult decodeBinary(std::span<const std::uint8_t> bytes) {
    static constexpr char kBinaryMagic[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    DecodeResult result;
    result.format = Format::Binary;
    if (bytes.size() > kMaxInputSize) {
        result.error = "property list larger than " + std::to_string(kMaxInputSize) + " bytes";
        return result;
    }
    if (bytes.size() < sizeof(kBinaryMagic) ||
        std::memcmp(bytes.data(), kBinaryMagic, sizeof(kBinaryMagic)) != 0) {
        result.error = "not a binary property list";
        return result;
    }
    return detail::readBinary(
        bytes, detail::DecodeBudget(bytes.size(), bytes.size() * kDecodedBytesPerInputByte));
}

DecodeResult decode(std::string_view text) {
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

EncodeResult encode(const Value& value, Format format) {
    if (format == Format::Binary) {
        return detail::writeBinary(value);
    }
    EncodeResult result;
    TreeBuilder builder;
    Node root = builder.build(value, 0);
    if (!root) {
        result.error = std::string(detail::kEncodeErrorPrefix) + builder.error();
        return result;
    }
    char* output = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &output, &length);
    if (output == nullptr) {
        result.error = std::string(detail::kEncodeErrorPrefix) + "libplist failed";
        return result;
    }
    result.bytes = escapeCarriageReturns(output, length);
    plist_to_xml_free(output);
    return result;
}

} // namespace pl
