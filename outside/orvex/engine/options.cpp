/*
 * Keeps the option values as texts in a vector that runs parallel to a constant table of names,
 * kinds, ranges and defaults. Looking up a name gives one index that serves both, so the vector
 * must hold one value per table row; the constructor sees to that. Writing checks the value
 * against its row and stores it as text, and numeric reads parse that text again.
 */
#include "outside/orvex/engine/options.h"

#include "outside/orvex/orvex_host.h"

#include <charconv>
#include <cstring>

namespace orvex {

namespace {

enum class Kind { Decimal, Text };

// The range is inclusive and consulted only for decimals; text rows carry 0 and 0.
struct OptionSpec {
    const char* name;
    Kind kind;
    int64_t minimum;
    int64_t maximum;
    const char* defaultValue;
};

// Texts of the live-lookup options are host names, ids and addresses.
constexpr size_t kLongestText = 255;

// Row i describes values_[i]. Defaults bypass the checks in set, so a decimal default has to parse
// and lie within its own range.
constexpr OptionSpec kOptions[] = {
    {"PartialDataAllowed", Kind::Decimal, 0, 1, "0"},
    {"OpenResourceFork", Kind::Decimal, 0, 1, "0"},
    {"ThreatAccumulation", Kind::Decimal, 0, 1, "0"},
    {"ReportAllStorage", Kind::Decimal, 0, 1, "0"},
    {"AutoStopEnabled", Kind::Decimal, 0, 1, "1"},
    {"FullSkorl", Kind::Decimal, 0, 1, "0"},
    {"ApplicationControl", Kind::Decimal, 0, 1, "0"},
    {"PEHandling", Kind::Decimal, 0, 1, "1"},
    {"DynamicDecompression", Kind::Decimal, 0, 1, "1"},
    {"Emulation", Kind::Decimal, 0, 1, "1"},
    {"HelpFileHandling", Kind::Decimal, 0, 1, "1"},
    {"ForkSupport", Kind::Decimal, 0, 3, "2"},
    {"ArchiveSetUnpack", Kind::Decimal, 0, 1, "0"},
    {"ArchiveSetWeb", Kind::Decimal, 0, 1, "0"},
    {"EncodingSetWeb", Kind::Decimal, 0, 1, "0"},
    // Scanning inside the archive types the engine unpacks; the data's "archinfo" names them.
    {"Zip", Kind::Decimal, 0, 1, "1"},
    {"GZip", Kind::Decimal, 0, 1, "1"},
    {"NQXNimbrel", Kind::Decimal, 0, 1, "0"},
    {"NQXHexIDCustomer", Kind::Text, 0, 0, ""},
    {"NQXHexIDMachine", Kind::Text, 0, 0, ""},
    {"NQXServerList", Kind::Text, 0, 0, ""},
    {"NQXTopLevelDomain", Kind::Text, 0, 0, ""},
    {"NQXDNSIP1", Kind::Text, 0, 0, ""},
    {"NQXDNSIP2", Kind::Text, 0, 0, ""},
    {"NQXDNSIP3", Kind::Text, 0, 0, ""},
};

constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

// Takes the whole text or fails: "12" gives 12, while "", " 1", "+1" and "1x" are refused. For
// "1x" the 1 has already been written to *value, so the result must be tested before the number is
// used.
bool parseDecimal(const char* text, int64_t* value) {
    const char* end = text + std::strlen(text);
    const auto [stop, status] = std::from_chars(text, end, *value);
    return text != end && status == std::errc() && stop == end;
}

} // namespace

Options::Options() {
    setDefaults();
}

void Options::setDefaults() {
    // Without the clearing, a second call would append another set of defaults behind the current
    // values.
    values_.clear();
    for (const OptionSpec& option : kOptions) {
        values_.emplace_back(option.defaultValue);
    }
}

int Options::find(const char* name) const {
    for (size_t i = 0; i < kOptionCount; ++i) {
        if (VENG_stricmp(name, kOptions[i].name) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

ORVEX_RESULT Options::set(const char* name, uint32_t type, const char* value) {
    if (name == nullptr || value == nullptr ||
        (type != ORVEX_CONFIG_DECIMAL && type != ORVEX_CONFIG_TEXT)) {
        return ORVEX_E_INVALIDARG;
    }
    const int index = find(name);
    if (index < 0) {
        return ORVEX_E_OPTION_UNSUPPORTED;
    }
    const OptionSpec& option = kOptions[index];
    // The table row, not the type argument, decides how the value is read.
    if (option.kind == Kind::Text) {
        if (std::strlen(value) > kLongestText) {
            return ORVEX_E_INVALIDARG;
        }
        values_[static_cast<size_t>(index)] = value;
        return ORVEX_S_OK;
    }
    int64_t number = 0;
    if (!parseDecimal(value, &number)) {
        return ORVEX_E_INVALIDARG;
    }
    // An out-of-range number answers with a warning and leaves the stored value alone: "4" for
    // ForkSupport, whose range is 0 to 3, changes nothing.
    if (number < option.minimum || number > option.maximum) {
        return ORVEX_S_OPTION_WARNING;
    }
    // Storing the number's own text normalises the spelling, so "01" reads back as "1".
    values_[static_cast<size_t>(index)] = std::to_string(number);
    return ORVEX_S_OK;
}

ORVEX_RESULT Options::get(const char* name, std::string* value) const {
    if (name == nullptr) {
        return ORVEX_E_INVALIDARG;
    }
    const int index = find(name);
    if (index < 0) {
        return ORVEX_E_OPTION_UNSUPPORTED;
    }
    *value = values_[static_cast<size_t>(index)];
    return ORVEX_S_OK;
}

int64_t Options::number(std::string_view name) const {
    // find needs a terminated string, which a string_view does not promise, hence the copy.
    const int index = find(std::string(name).c_str());
    if (index < 0 || kOptions[index].kind != Kind::Decimal) {
        return 0;
    }
    int64_t value = 0;
    return parseDecimal(values_[static_cast<size_t>(index)].c_str(), &value) ? value : 0;
}

} // namespace orvex
