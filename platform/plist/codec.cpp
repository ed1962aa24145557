#include "platform/plist/codec.h"

#include "platform/plist/readers.h"

#include <climits>
#include <cmath>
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

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) whose every character
// also passes `allowed`.
template <class CharacterCheck> bool isValidUtf8(std::string_view text, CharacterCheck&& allowed) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        std::uint32_t codePoint = 0;
        std::size_t length = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            codePoint = lead;
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            codePoint = lead & 0x1F;
            length = 2;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            codePoint = lead & 0x0F;
            length = 3;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            codePoint = lead & 0x07;
            length = 4;
            minimum = 0x10000;
        } else {
            return false;
        }
        if (length > size - i) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        }
        if (codePoint < minimum || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF) || !allowed(codePoint)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Builds a libplist tree from a Value, refusing what the format or libplist would get wrong.
class TreeBuilder {
  public:
    explicit TreeBuilder(Format format) : format_(format) {}

    Node build(const Value& value, std::size_t depth) {
        switch (value.type()) {
        case Type::Null:
            return fail("property lists cannot hold null");
        case Type::Boolean:
            return Node(plist_new_bool(*value.ifBool() ? 1 : 0));
        case Type::Integer:
            return integer(value);
        case Type::Real:
            return Node(plist_new_real(*value.ifReal()));
        case Type::String:
            return checkedText(*value.ifString())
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
        return fail("unknown value type");
    }

    std::string error() const {
        if (pathFromFailure_.empty()) {
            return error_;
        }
        std::string text = error_ + " at ";
        for (auto part = pathFromFailure_.rbegin(); part != pathFromFailure_.rend(); ++part) {
            text += "/";
            text += *part;
        }
        return text;
    }

  private:
    std::nullptr_t fail(std::string message) {
        error_ = std::move(message);
        return nullptr;
    }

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
        return node != nullptr ? Node(node) : fail("libplist refused an unsigned integer");
    }

    // libplist keeps dates as 32-bit seconds and microseconds since 2001; XML has whole seconds.
    Node date(Date date) {
        const double seconds = date.secondsSinceReferenceDate;
        if (!std::isfinite(seconds)) {
            return fail("date is not finite");
        }
        double whole = std::floor(seconds);
        double micro = format_ == Format::Xml ? 0.0 : std::round((seconds - whole) * 1e6);
        if (micro >= 1e6) {
            whole += 1.0;
            micro = 0.0;
        }
        if (whole < INT32_MIN || whole > INT32_MAX) {
            return fail("date out of range (1933 to 2069)");
        }
        return Node(
            plist_new_date(static_cast<std::int32_t>(whole), static_cast<std::int32_t>(micro)));
    }

    // Strings and keys go to libplist as C strings, and XML 1.0 cannot carry most controls.
    bool checkedText(const std::string& text) {
        const bool xml = format_ == Format::Xml;
        const bool valid = isValidUtf8(text, [xml](std::uint32_t c) {
            if (c == 0) {
                return false;
            }
            if (!xml) {
                return true;
            }
            return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') && c != 0xFFFE && c != 0xFFFF;
        });
        if (!valid) {
            error_ = xml ? "string is not UTF-8, holds a NUL, or holds a character XML cannot carry"
                         : "string is not UTF-8 or holds a NUL";
        }
        return valid;
    }

    bool enter(std::size_t depth) {
        if (depth >= kMaxDepth) {
            error_ = "nested deeper than " + std::to_string(kMaxDepth) + " containers";
            return false;
        }
        return true;
    }

    Node array(const Array& items, std::size_t depth) {
        if (!enter(depth)) {
            return nullptr;
        }
        Node node(plist_new_array());
        for (std::size_t i = 0; i < items.size(); ++i) {
            Node item = build(items[i], depth + 1);
            if (!item) {
                pathFromFailure_.push_back(std::to_string(i));
                return nullptr;
            }
            plist_array_append_item(node.get(), item.release());
        }
        return node;
    }

    Node dictionary(const Dictionary& entries, std::size_t depth) {
        if (!enter(depth)) {
            return nullptr;
        }
        Node node(plist_new_dict());
        for (const auto& [key, value] : entries) {
            Node item = checkedText(key) ? build(value, depth + 1) : nullptr;
            if (!item) {
                pathFromFailure_.push_back(key);
                return nullptr;
            }
            plist_dict_set_item(node.get(), key.c_str(), item.release());
        }
        return node;
    }

    Format format_;
    std::string error_;
    // Keys and indexes from the failing value up to the top, e.g. {"3", "settings"}.
    std::vector<std::string> pathFromFailure_;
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

DecodeResult decode(std::string_view text) {
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

EncodeResult encode(const Value& value, Format format) {
    EncodeResult result;
    TreeBuilder builder(format);
    Node root = builder.build(value, 0);
    if (!root) {
        result.error = "cannot encode property list: " + builder.error();
        return result;
    }
    char* output = nullptr;
    std::uint32_t length = 0;
    if (format == Format::Binary) {
        plist_to_bin(root.get(), &output, &length);
    } else {
        plist_to_xml(root.get(), &output, &length);
    }
    if (output == nullptr) {
        result.error = "cannot encode property list: libplist failed";
        return result;
    }
    if (format == Format::Binary) {
        result.bytes.emplace(output, output + length);
        plist_to_bin_free(output);
    } else {
        result.bytes = escapeCarriageReturns(output, length);
        plist_to_xml_free(output);
    }
    return result;
}

} // namespace pl
