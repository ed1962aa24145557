/*
 * Turns a property-list value into a short text by walking it depth first and appending to one
 * string, with the length limit applied both during the walk and at the end.
 */
#include "scanserver/relays/value_description.h"

namespace tavrel {
namespace {

// Log lines stay short whatever a peer sends.
constexpr std::size_t kMaxDescription = 2048;

// The limit is tested on entry, so a huge container stops describing its entries early.
// Separators, keys and closing brackets are still appended, and a single long string goes in
// whole, so the text can exceed the limit here.
void describeInto(const pl::Value& value, std::string& out) {
    if (out.size() > kMaxDescription) {
        return;
    }
    if (const std::string* text = value.ifString()) {
        out += "\"" + *text + "\"";
    } else if (auto integer = value.ifInteger()) {
        out += std::to_string(*integer);
    } else if (auto real = value.ifReal()) {
        out += std::to_string(*real);
    } else if (auto flag = value.ifBool()) {
        out += *flag ? "YES" : "NO";
    } else if (const pl::Array* array = value.ifArray()) {
        out += "(";
        for (std::size_t index = 0; index < array->size(); ++index) {
            out += index == 0 ? "" : ", ";
            describeInto((*array)[index], out);
        }
        out += ")";
    } else if (const pl::Dictionary* dictionary = value.ifDictionary()) {
        out += "{";
        for (const auto& [key, entry] : *dictionary) {
            out += key + " = ";
            describeInto(entry, out);
            out += "; ";
        }
        out += "}";
    } else if (value.isNull()) {
        out += "<null>";
    } else {
        out += "<value>";
    }
}

} // namespace

std::string describeValue(const pl::Value& value) {
    std::string out;
    describeInto(value, out);
    // Exactly 2048 bytes stay as they are; 2049 become 2048 plus "...".
    if (out.size() > kMaxDescription) {
        out.resize(kMaxDescription);
        out += "...";
    }
    return out;
}

} // namespace tavrel
