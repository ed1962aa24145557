// XML property lists, written in one pass over the value: every check the format needs runs on
// the way, and the first refusal ends the pass with the path to the refused value. The layout is
// the usual one for hand-edited settings files: one element per line, tab-indented, empty
// containers as <array/> and <dict/>, long data in lines of 68 base64 characters.
#include "platform/plist/date_text.h"
#include "platform/plist/encode_checks.h"
#include "platform/plist/writers.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pl::detail {
namespace {

constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                     "<plist version=\"1.0\">\n";
constexpr std::string_view kFooter = "</plist>\n";
constexpr std::size_t kBase64LineLength = 68;
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

class XmlWriter {
  public:
    XmlWriter() : checks_(Format::Xml) {}

    EncodeResult finish(const Value& top) {
        EncodeResult result;
        out_.reserve(kHeader.size() + sizeEstimate(top, 0) + kFooter.size());
        append(kHeader);
        if (!write(top, 0)) {
            result.error = std::string(kEncodeErrorPrefix) + checks_.error();
            return result;
        }
        append(kFooter);
        result.bytes = std::move(out_);
        return result;
    }

  private:
    // About the length of the text, so that writing a large list seldom reallocates (each
    // reallocation copies everything written so far).
    static std::size_t sizeEstimate(const Value& value, std::size_t depth) {
        constexpr std::size_t kElementOverhead = 24; // tags, indentation, a short number
        std::size_t size = depth + kElementOverhead;
        if (depth >= kMaxDepth) {
            return size; // the writer refuses it; the estimate must not recurse without bound
        }
        if (const std::string* text = value.ifString()) {
            size += text->size();
        } else if (const Data* data = value.ifData()) {
            size += data->size() / 3 * 4 + data->size() / 48 * (depth + 1);
        } else if (const Array* items = value.ifArray()) {
            for (const Value& item : *items) {
                size += sizeEstimate(item, depth + 1);
            }
        } else if (const Dictionary* entries = value.ifDictionary()) {
            for (const auto& [key, item] : *entries) {
                size += depth + 1 + kElementOverhead + key.size() + sizeEstimate(item, depth + 1);
            }
        }
        return size;
    }

    void append(std::string_view text) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        out_.insert(out_.end(), bytes, bytes + text.size());
    }
    void append(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }

    void indent(std::size_t depth) { out_.resize(out_.size() + depth, '\t'); }

    // <name>content</name> on a line of its own.
    void element(std::size_t depth, std::string_view name, std::string_view content) {
        indent(depth);
        append('<');
        append(name);
        append('>');
        append(content);
        append("</");
        append(name);
        append(">\n");
    }

    bool write(const Value& value, std::size_t depth) {
        switch (value.type()) {
        case Type::Null:
            return checks_.refuseNull();
        case Type::Boolean:
            indent(depth);
            append(*value.ifBool() ? "<true/>\n" : "<false/>\n");
            return true;
        case Type::Integer:
            integer(value, depth);
            return true;
        case Type::Real:
            real(*value.ifReal(), depth);
            return true;
        case Type::String:
            return text(depth, "string", *value.ifString());
        case Type::Data:
            data(*value.ifData(), depth);
            return true;
        case Type::Date:
            if (!checks_.date(*value.ifDate())) {
                return false;
            }
            element(depth, "date", formatDate(*value.ifDate()));
            return true;
        case Type::Array:
            return array(*value.ifArray(), depth);
        case Type::Dictionary:
            return dictionary(*value.ifDictionary(), depth);
        }
        return checks_.fail("unknown value type");
    }

    // Decimal in full, unsigned values above INT64_MAX included.
    void integer(const Value& value, std::size_t depth) {
        char digits[24];
        const auto signedValue = value.ifInteger();
        const auto [end, error] =
            signedValue ? std::to_chars(digits, digits + sizeof(digits), *signedValue)
                        : std::to_chars(digits, digits + sizeof(digits), *value.ifUnsigned());
        (void)error; // 24 characters hold every 64-bit integer
        element(depth, "integer", std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    // The shortest text that reads back to the same double, never through the C locale.
    void real(double real, std::size_t depth) {
        if (std::isnan(real)) {
            element(depth, "real", "nan");
            return;
        }
        if (std::isinf(real)) {
            element(depth, "real", real > 0 ? "+infinity" : "-infinity");
            return;
        }
        char digits[32];
        const auto [end, error] = std::to_chars(digits, digits + sizeof(digits), real);
        (void)error; // 32 characters hold the shortest form of every double
        element(depth, "real", std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    // Character data with the three markup characters escaped, and carriage returns, which XML
    // readers would otherwise turn into line feeds.
    bool text(std::size_t depth, std::string_view name, std::string_view text) {
        if (!checks_.text(text)) {
            return false;
        }
        indent(depth);
        append('<');
        append(name);
        append('>');
        for (const char c : text) {
            switch (c) {
            case '&':
                append("&amp;");
                break;
            case '<':
                append("&lt;");
                break;
            case '>':
                append("&gt;");
                break;
            case '\r':
                append("&#13;");
                break;
            default:
                append(c);
            }
        }
        append("</");
        append(name);
        append(">\n");
        return true;
    }

    void data(const Data& bytes, std::size_t depth) {
        const std::size_t encodedLength = (bytes.size() + 2) / 3 * 4;
        std::string encoded;
        encoded.reserve(encodedLength);
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            const std::size_t left = bytes.size() - i;
            const std::uint32_t group = std::uint32_t{bytes[i]} << 16 |
                                        (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                        (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
            encoded += kBase64Alphabet[group >> 18 & 0x3F];
            encoded += kBase64Alphabet[group >> 12 & 0x3F];
            encoded += left > 1 ? kBase64Alphabet[group >> 6 & 0x3F] : '=';
            encoded += left > 2 ? kBase64Alphabet[group & 0x3F] : '=';
        }
        if (encoded.size() <= kBase64LineLength) {
            element(depth, "data", encoded);
            return;
        }
        indent(depth);
        append("<data>\n");
        for (std::size_t i = 0; i < encoded.size(); i += kBase64LineLength) {
            indent(depth);
            append(std::string_view(encoded).substr(i, kBase64LineLength));
            append('\n');
        }
        indent(depth);
        append("</data>\n");
    }

    bool array(const Array& items, std::size_t depth) {
        if (!checks_.enter(depth)) {
            return false;
        }
        indent(depth);
        if (items.empty()) {
            append("<array/>\n");
            return true;
        }
        append("<array>\n");
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!write(items[i], depth + 1)) {
                checks_.addPathPart(std::to_string(i));
                return false;
            }
        }
        indent(depth);
        append("</array>\n");
        return true;
    }

    bool dictionary(const Dictionary& entries, std::size_t depth) {
        if (!checks_.enter(depth)) {
            return false;
        }
        indent(depth);
        if (entries.empty()) {
            append("<dict/>\n");
            return true;
        }
        append("<dict>\n");
        for (const auto& [key, value] : entries) {
            if (!text(depth + 1, "key", key) || !write(value, depth + 1)) {
                checks_.addPathPart(key);
                return false;
            }
        }
        indent(depth);
        append("</dict>\n");
        return true;
    }

    EncodeChecks checks_;
    std::vector<std::uint8_t> out_;
};

} // namespace

EncodeResult writeXml(const Value& value) {
    return XmlWriter().finish(value);
}

} // namespace pl::detail
