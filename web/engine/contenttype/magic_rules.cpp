/*
 * Reads a magic file into a flat list of rules and tries a body's bytes against it, with a few
 * built-in text tests behind it. The FileTypeImpl constructor hands lines to parse, which fills
 * one MagicRule from each and splits its description in advance around its one conversion. tryit
 * is the way in: it inflates the body if the encoding asks for it, then calls match, then
 * textTests, and last looks for high bits. Within match, mget reads a value, mcheck compares it
 * and mprint adds text to the results in the MagicContext, the state these steps share.
 */
#include "web/engine/contenttype/magic_rules.h"

#include "web/engine/contenttype/decompression.h"
#include "web/engine/string_util.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

namespace ZTK {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading the magic file

void report(const std::string& message) {
    // Complaints go to stderr and no caller gives up the file for one, so a malformed line costs
    // at most its own rule.
    std::fputs((message + "\n").c_str(), stderr);
}

// The cast is needed because std::isspace is undefined for negative values, which bytes from 0x80
// up are where char is signed.
bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

using HTTPUtil::isDigit;

const char* skipSpace(const char* l) {
    while (isSpace(*l)) {
        ++l;
    }
    return l;
}

// The value types by name; a name is recognised by its prefix, as the format always did.
struct TypeName {
    std::string_view name;
    int type;
};
// readType takes the first entry that the text starts with, so a new name that begins with another
// one here must stand before it.
constexpr TypeName kTypeNames[] = {
    {"byte", kMagicByte},     {"short", kMagicShort},   {"long", kMagicLong},
    {"string", kMagicString}, {"date", kMagicDate},     {"beshort", kMagicBEShort},
    {"belong", kMagicBELong}, {"bedate", kMagicBEDate}, {"leshort", kMagicLEShort},
    {"lelong", kMagicLELong}, {"ledate", kMagicLEDate},
};

bool isShortType(int type) {
    return type == kMagicShort || type == kMagicBEShort || type == kMagicLEShort;
}

bool isDateType(int type) {
    return type == kMagicDate || type == kMagicBEDate || type == kMagicLEDate;
}

// Numbers are compared as the type's width reads them: signed unless the rule says "u".
std::int64_t signExtend(const MagicRule& rule, std::uint64_t value) {
    if ((rule.flags & kMagicUnsigned) != 0 || rule.type == kMagicString) {
        return static_cast<std::int64_t>(value);
    }
    // A byte 0xFF becomes -1 here, while ubyte keeps it at 255. parse sends the rule's own number
    // through the same step, so 255 and -1 mean the same in a signed byte rule.
    if (rule.type == kMagicByte) {
        return static_cast<std::int8_t>(value);
    }
    if (isShortType(rule.type)) {
        return static_cast<std::int16_t>(value);
    }
    return static_cast<std::int32_t>(value);
}

// Up to three digits of base 8 or 16 after an escape; none gives fallback.
int escapedNumber(const char*& s, int base, int fallback) {
    int value = 0;
    int digits = 0;
    for (; digits < 3; ++digits, ++s) {
        const int digit =
            base == 8 ? (*s >= '0' && *s <= '7' ? *s - '0' : -1) : HTTPUtil::hexValue(*s);
        if (digit < 0) {
            break;
        }
        value = value * base + digit;
    }
    return digits == 0 ? fallback : value;
}

char escapedChar(const char*& s) {
    const char c = *s++;
    switch (c) {
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 'b':
        return '\b';
    case 't':
        return '\t';
    case 'f':
        return '\f';
    case 'v':
        return '\v';
    case 'x':
        // Without a hex digit after it, the escape stands for the letter x itself.
        return static_cast<char>(escapedNumber(s, 16, 'x'));
    default:
        if (c >= '0' && c <= '7') {
            // The digit just taken is part of the number, so step back to it. The text \1012 gives
            // octal 101, the letter A, and leaves the 2 as the next character.
            --s;
            return static_cast<char>(escapedNumber(s, 8, 0));
        }
        // Other characters stand for themselves, which is how a value can hold a blank that would
        // otherwise end it.
        return c;
    }
}

// A string value up to white space, with its escapes; at most 63 bytes are kept.
const char* readString(const char* s, MagicRule& rule) {
    const char* const start = s;
    std::size_t length = 0;
    while (*s != '\0' && !isSpace(*s)) {
        // One place stays free for the NUL written after the loop.
        if (length >= kMagicStringCapacity - 1) {
            report(std::string("string too long: ") + start);
            break;
        }
        if (*s == '\\') {
            ++s;
            if (*s == '\0') {
                break;
            }
            rule.string[length++] = escapedChar(s);
        } else {
            rule.string[length++] = *s++;
        }
    }
    rule.string[length] = '\0';
    // The length is kept apart from the NUL because a value may hold NULs itself: \0\1 has length
    // 2, and both bytes are compared.
    rule.stringLength = length;
    return s;
}

// Base 0 lets the file write 16, 0x10 or 020 for one number. Where no number starts, the result is
// 0 and l does not move, which parse uses to notice a missing offset.
std::int64_t readNumber(const char*& l) {
    char* end = nullptr;
    const long value = std::strtol(l, &end, 0);
    l = end;
    return value;
}

// "(" offset [".b" | ".s" | ".l"] [signed addend] ")" after the offset of a continuation line.
const char* readIndirect(const char* l, MagicRule& rule) {
    rule.indirectType = kMagicLong;
    rule.indirectAddend = 0;
    if (*l == '.') {
        ++l;
        switch (*l) {
        case 'l':
            rule.indirectType = kMagicLong;
            break;
        case 's':
            rule.indirectType = kMagicShort;
            break;
        case 'b':
            rule.indirectType = kMagicByte;
            break;
        default:
            report(std::string("indirect offset type ") + *l + " invalid");
            break;
        }
        // l must not step over the NUL that ends the line, since the steps after this one go on
        // reading from it. The return below keeps to the same rule.
        if (*l != '\0') {
            ++l;
        }
    }
    // The sign may be left out: l+4 and l4 both add 4.
    const char sign = *l;
    if (sign == '+' || sign == '-') {
        ++l;
    }
    if (isDigit(*l)) {
        const std::int64_t addend = readNumber(l);
        rule.indirectAddend = sign == '-' ? -addend : addend;
    }
    if (*l != ')') {
        report("missing ')' in indirect offset");
    }
    return *l != '\0' ? l + 1 : l;
}

// On success l stands right behind the name, where parse looks for a mask. On an unknown name
// neither l nor rule.type changes.
const char* readType(const char* l, MagicRule& rule, bool& known) {
    for (const TypeName& entry : kTypeNames) {
        if (std::strncmp(l, entry.name.data(), entry.name.size()) == 0) {
            rule.type = entry.type;
            known = true;
            return l + entry.name.size();
        }
    }
    report(std::string("type ") + l + " invalid");
    known = false;
    return l;
}

// The relation character; 'x' (any value) when it stands alone. Returns true for 'x'.
bool readRelation(const char*& l, MagicRule& rule) {
    switch (*l) {
    case '>':
    case '<':
    case '&':
    case '^':
    case '=':
        rule.relation = *l++;
        return false;
    case '!':
        // For a string the character is no relation but the first byte of the value, so a value
        // such as !abc is compared whole, by equality.
        if (rule.type != kMagicString) {
            rule.relation = *l++;
            return false;
        }
        break;
    default:
        break;
    }
    // The letter needs white space behind it, so a string value like xyz is still read as text.
    if (*l == 'x' && isSpace(l[1])) {
        rule.relation = 'x';
        ++l;
        return true;
    }
    rule.relation = '=';
    return false;
}

// ---------------------------------------------------------------------------------------------
// Descriptions as formats

constexpr int kMaxFieldWidth = 255;

// strchr also finds the NUL that ends its list, but a description is cut at its first NUL and so
// never passes one in.
bool isNumberConversion(char c) {
    return std::strchr("diuoxXc", c) != nullptr;
}

// The letter must suit the argument that formatted passes, or snprintf would take a number for a
// pointer. Letters outside these lists, such as n, are refused. So is a star for the width, which
// would ask for an argument nobody passes.
bool fitsType(char conversion, int type) {
    if (type == kMagicString) {
        return conversion == 's';
    }
    if (isDateType(type)) {
        return conversion == 's' || conversion == 'd' || conversion == 'i' || conversion == 'u';
    }
    return isNumberConversion(conversion);
}

// Digits of a width or precision, bounded so that a format cannot make printf work long.
bool readField(std::string_view text, std::size_t& at, std::string& conversion) {
    int value = 0;
    while (at < text.size() && isDigit(text[at])) {
        value = value * 10 + (text[at] - '0');
        // Testing after each digit also keeps value from overflowing: it is at most 255 * 10 + 9 =
        // 2559 when it gets here.
        if (value > kMaxFieldWidth) {
            return false;
        }
        conversion += text[at++];
    }
    return true;
}

// One conversion after a '%': flags, width, precision, length letters (dropped: the value is
// always passed as the conversion's own type) and the letter.
bool readConversion(std::string_view text, std::size_t& at, int type, std::string& conversion) {
    conversion.assign(1, '%');
    while (at < text.size() && std::strchr("-+ #0", text[at]) != nullptr) {
        conversion += text[at++];
    }
    if (!readField(text, at, conversion)) {
        return false;
    }
    if (at < text.size() && text[at] == '.') {
        conversion += text[at++];
        if (!readField(text, at, conversion)) {
            return false;
        }
    }
    while (at < text.size() && (text[at] == 'h' || text[at] == 'l')) {
        ++at;
    }
    if (at >= text.size() || !fitsType(text[at], type)) {
        return false;
    }
    conversion += text[at++];
    return true;
}

// The text "load %d%% full" becomes "load " before, "%d" as the conversion and "% full" after. A
// second conversion makes the whole description invalid, because a rule has one value to print.
bool splitFormat(std::string_view text, int type, DescriptionFormat& format) {
    std::string* literal = &format.before;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '%') {
            *literal += text[at++];
            continue;
        }
        if (at + 1 < text.size() && text[at + 1] == '%') {
            *literal += '%';
            at += 2;
            continue;
        }
        ++at;
        if (!format.conversion.empty() || !readConversion(text, at, type, format.conversion)) {
            return false;
        }
        literal = &format.after;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------

FileTypeImpl::FileTypeImpl(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
    // A file that cannot be opened raises nothing: the list stays empty, match finds no rule, and
    // answers rest on the text tests and the high bits.
    if (!file) {
        return;
    }
    char line[kMagicLineBuffer];
    for (int lineNumber = 1; std::fgets(line, sizeof line, file.get()) != nullptr; ++lineNumber) {
        const std::size_t length = std::strlen(line);
        bool overLong = false;
        if (length > 0 && line[length - 1] == '\n') {
            line[length - 1] = '\0';
        } else if (!std::feof(file.get())) {
            // 199 characters without their line end: exactly 199 when the line end follows.
            const int next = std::fgetc(file.get());
            overLong = next != '\n' && next != EOF;
        }
        if (line[0] != '\0' && line[0] != ' ' && line[0] != '#') {
            parse(line, lineNumber);
        }
        // The rest of an overlong line would be taken for a rule of its own, so reading ends here.
        // The rules so far stay, the cut line among them.
        if (overLong) {
            return;
        }
    }
}

// Fields are read strictly from left to right, because signExtend needs the flags and the type
// before the mask and the number. The line ">>(0x3c.l+4) ubyte&0x0f >2 kind %d" gives level 2, an
// indirect offset 60 with addend 4, an unsigned byte, mask 15, relation > with number 2, and the
// description "kind %d".
void FileTypeImpl::parse(const char* l, int lineNumber) {
    // The rule joins the list before it is read, so a line that fails half way stays in it.
    rules_.emplace_back();
    MagicRule& rule = rules_.back();
    rule.lineNumber = lineNumber;
    while (*l == '>') {
        ++l;
        ++rule.level;
    }
    // Only continuation lines can take their offset from the body. At level 0 a parenthesis is
    // reported as an invalid offset.
    if (rule.level != 0 && *l == '(') {
        ++l;
        rule.flags |= kMagicIndirect;
    }
    const char* const offsetText = l;
    rule.offset = readNumber(l);
    if (l == offsetText) {
        report(std::string("offset ") + offsetText + " invalid");
    }
    if ((rule.flags & kMagicIndirect) != 0) {
        l = readIndirect(l, rule);
    }
    // Digits can be left over when a leading 0 means octal: 089 is read as offset 0, and the 8 and
    // 9 are passed over here so that the type is still found.
    while (isDigit(*l)) {
        ++l;
    }
    l = skipSpace(l);
    // No type name starts with u, so the letter cannot be the start of one.
    if (*l == 'u') {
        ++l;
        rule.flags |= kMagicUnsigned;
    }
    bool known = false;
    l = readType(l, rule, known);
    if (!known) {
        // The rule keeps its level and its place, so continuation lines that follow hang on it and
        // not on the rule before it.
        return;
    }
    if (*l == '&') {
        ++l;
        rule.mask = signExtend(rule, static_cast<std::uint64_t>(readNumber(l)));
    }
    l = skipSpace(l);
    const bool anyValue = readRelation(l, rule);
    if (!anyValue) {
        l = skipSpace(l);
        if (rule.type == kMagicString) {
            l = readString(l, rule);
        } else {
            rule.number = signExtend(rule, static_cast<std::uint64_t>(readNumber(l)));
        }
    }
    l = skipSpace(l);
    // A backspace in front of the description, as the byte itself or written \b, tells match to
    // put no blank before this text.
    if (l[0] == '\b') {
        ++l;
        rule.noSpace = true;
    } else if (l[0] == '\\' && l[1] == 'b') {
        l += 2;
        rule.noSpace = true;
    }
    const std::string description(l, std::min(std::strlen(l), kMagicDescriptionCapacity - 1));
    // Filled apart from the rule, so a description that fails half way leaves the rule without a
    // partial format.
    DescriptionFormat format;
    if (!splitFormat(description, rule.type, format)) {
        report("description " + description + " invalid");
        return;
    }
    rule.description = description;
    rule.format = std::move(format);
}

// ---------------------------------------------------------------------------------------------
// Matching

namespace {

// What mget read for one rule: the unsigned number (numeric types) or the bytes (strings).
struct ReadValue {
    std::uint64_t number = 0;
    std::array<char, kMagicStringCapacity> string{};
};

std::size_t valueSize(const MagicRule& rule) {
    switch (rule.type) {
    case kMagicByte:
        return 1;
    case kMagicShort:
    case kMagicBEShort:
    case kMagicLEShort:
        return 2;
    case kMagicLong:
    case kMagicBELong:
    case kMagicLELong:
    case kMagicDate:
    case kMagicBEDate:
    case kMagicLEDate:
        return 4;
    case kMagicString:
        // As many bytes as the rule's value has, so a body that ends sooner cannot match.
        return rule.stringLength;
    default:
        return kMagicStringCapacity;
    }
}

// The size check of every read: offset and size both inside the bytes, without overflow.
bool fits(std::int64_t offset, std::size_t size, std::size_t count) {
    if (offset < 0 || static_cast<std::uint64_t>(offset) > count) {
        return false;
    }
    // The subtraction cannot wrap, as offset is known by now to be at most count, whereas offset +
    // size could. With 10 bytes, offset 8 leaves room for a size of 2 but not of 4.
    return size <= count - static_cast<std::size_t>(offset);
}

std::uint64_t bigEndian(const unsigned char* p, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

std::uint64_t littleEndian(const unsigned char* p, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i > 0; --i) {
        value = (value << 8) | p[i - 1];
    }
    return value;
}

// The types without a byte order in their name follow the host: on a little-endian machine the
// bytes 01 02 read as a short give 0x0201.
std::uint64_t machineOrder(const unsigned char* p, std::size_t size) {
    if constexpr (std::endian::native == std::endian::big) {
        return bigEndian(p, size);
    }
    return littleEndian(p, size);
}

// Reads and converts the value at offset; false for a type the reader did not know.
bool convert(const MagicRule& rule, const unsigned char* at, ReadValue& value) {
    const std::size_t size = valueSize(rule);
    switch (rule.type) {
    case kMagicByte:
    case kMagicShort:
    case kMagicLong:
    case kMagicDate:
        value.number = machineOrder(at, size);
        return true;
    case kMagicBEShort:
    case kMagicBELong:
    case kMagicBEDate:
        value.number = bigEndian(at, size);
        return true;
    case kMagicLEShort:
    case kMagicLELong:
    case kMagicLEDate:
        value.number = littleEndian(at, size);
        return true;
    case kMagicString: {
        // At most 63 bytes are copied over this, so a NUL always remains behind them, and
        // formatted can print the value as a C string.
        value.string.fill('\0');
        if (size != 0) {
            std::memcpy(value.string.data(), at, size);
        }
        // A string value ends at its line: the first line feed before any NUL ends it.
        char* end = std::find(value.string.begin(), value.string.begin() + size, '\n');
        if (end != value.string.begin() + size &&
            std::memchr(value.string.data(), '\0', end - value.string.begin()) == nullptr) {
            *end = '\0';
        }
        // The first bytes serve as a number too, because mget takes the base of an indirect offset
        // from there whatever the type.
        value.number = machineOrder(at, std::min<std::size_t>(size, 4));
        return true;
    }
    default:
        return false;
    }
}

// An indirect rule is read twice: at its own offset for the base, then at base plus addend for the
// value. Both reads use the rule's type and byte order; indirectType only masks the base. For a
// belong rule with (4.s+2) and the bytes 00 00 01 10 at offset 4, the base is 0x0110 = 272 and the
// value is read at 274.
bool mget(const MagicRule& rule, const unsigned char* bytes, std::size_t count, ReadValue& value) {
    std::int64_t offset = rule.offset;
    if (!fits(offset, valueSize(rule), count) || !convert(rule, bytes + offset, value)) {
        return false;
    }
    if ((rule.flags & kMagicIndirect) == 0) {
        return true;
    }
    std::uint64_t base = value.number & 0xFFFFFFFFu;
    if (rule.indirectType == kMagicByte) {
        base &= 0xFFu;
    } else if (rule.indirectType == kMagicShort) {
        base &= 0xFFFFu;
    }
    // The addend comes from the file and may be as large as a long, so the sum is checked for
    // overflow. A negative sum gets past this test and is refused by fits.
    if (__builtin_add_overflow(static_cast<std::int64_t>(base), rule.indirectAddend, &offset)) {
        return false;
    }
    return fits(offset, valueSize(rule), count) && convert(rule, bytes + offset, value);
}

// For a number this is the masked value. For a string it is the difference at the first unequal
// byte, 0 when none differs, and so mcheck holds it against 0: a body with b where the rule has a
// gives 1 before the mask, which counts as greater.
std::int64_t comparedValue(const MagicRule& rule, const ReadValue& value) {
    if (rule.type != kMagicString) {
        return signExtend(rule, value.number) & rule.mask;
    }
    std::int64_t difference = 0;
    for (std::size_t i = 0; i < rule.stringLength; ++i) {
        difference = static_cast<unsigned char>(value.string[i]) -
                     static_cast<unsigned char>(rule.string[i]);
        if (difference != 0) {
            break;
        }
    }
    return difference & rule.mask;
}

bool mcheck(const MagicRule& rule, const ReadValue& value) {
    // A lone x can still arrive as a string value, for instance when the line ends right after it
    // or a relation character stands before it. It then matches whatever could be read.
    if (rule.type == kMagicString && rule.string[0] == 'x' && rule.string[1] == '\0') {
        report("BOINK");
        return true;
    }
    const std::int64_t v = comparedValue(rule, value);
    const std::int64_t l = rule.type == kMagicString ? 0 : rule.number;
    const bool isUnsigned = (rule.flags & kMagicUnsigned) != 0;
    switch (rule.relation) {
    case 'x':
        return true;
    case '!':
        return v != l;
    case '=':
        return v == l;
    case '>':
        return isUnsigned ? static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(l) : v > l;
    case '<':
        return isUnsigned ? static_cast<std::uint64_t>(v) < static_cast<std::uint64_t>(l) : v < l;
    // With the rule number 6, & wants both of its bits set, so 7 passes. ^ wants at least one of
    // them clear, so 5 passes.
    case '&':
        return (v & l) == l;
    case '^':
        return (v & l) != l;
    default:
        return false;
    }
}

constexpr std::size_t kResultCapacity = 256;

// The description with the value put into its one conversion, cut to 255 bytes.
std::string formatted(const MagicRule& rule, const ReadValue& value) {
    const DescriptionFormat& format = rule.format;
    std::string text = format.before;
    if (!format.conversion.empty()) {
        char piece[kResultCapacity];
        const char conversion = format.conversion.back();
        const char* printfFormat = format.conversion.c_str();
        const std::int64_t number = comparedValue(rule, value);
        std::string shown;
        if (rule.type == kMagicString) {
            // For relations other than = the rule's value tells only what the body was compared
            // with, so the bytes read are shown instead.
            shown = rule.relation == '=' ? rule.string.data() : value.string.data();
        } else if (isDateType(rule.type)) {
            // Dates are printed as their plain decimal count, not as a calendar date.
            shown = std::to_string(number);
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The argument's type must agree with the letter exactly, since readConversion dropped the
        // length letters. Numeric values are read from at most 4 bytes, so the casts lose none of
        // their bits.
        if (conversion == 's') {
            std::snprintf(piece, sizeof piece, printfFormat, shown.c_str());
        } else if (conversion == 'd' || conversion == 'i' || conversion == 'c') {
            std::snprintf(piece, sizeof piece, printfFormat, static_cast<int>(number));
        } else {
            std::snprintf(piece, sizeof piece, printfFormat, static_cast<unsigned>(number));
        }
#pragma GCC diagnostic pop
        text += piece;
    }
    text += format.after;
    if (text.size() > kResultCapacity - 1) {
        text.resize(kResultCapacity - 1);
    }
    return text;
}

void mprint(MagicContext& context, const MagicRule& rule, const ReadValue& value) {
    // A rule without a description adds no entry, not even an empty one, because Magic::type
    // answers with the first entry.
    if (!rule.description.empty()) {
        context.results.push_back(formatted(rule, value));
    }
}

bool test(const MagicRule& rule, const unsigned char* bytes, std::size_t count, ReadValue& value) {
    return mget(rule, bytes, count, value) && mcheck(rule, value);
}

// The walk over the rules with level L, separator flag S and continuation flag F.
bool match(MagicContext& context, const unsigned char* bytes, std::size_t count) {
    const std::vector<MagicRule>& rules = *context.rules;
    // The deepest level a continuation line may have and still be tried. A match raises it by one,
    // which opens the lines below the matching one; trying a line first lowers it to that line's
    // own level.
    int level = 0;
    bool separator = false;
    ReadValue value;
    std::size_t at = 0;
    while (at < rules.size()) {
        const MagicRule& main = rules[at++];
        if (!test(main, bytes, count, value)) {
            // Continuation lines count only under a main rule that matched, so they are passed
            // over up to the next line of level 0.
            while (at < rules.size() && rules[at].level != 0) {
                ++at;
            }
            continue;
        }
        mprint(context, main, value);
        separator = separator || !main.description.empty();
        bool continuing = true;
        ++level;
        for (; at < rules.size() && rules[at].level != 0; ++at) {
            const MagicRule& rule = rules[at];
            // A failed line clears the flag, and the next line of level 1 sets it again, as a new
            // alternative under the same main rule.
            if (!continuing && rule.level == 1) {
                continuing = true;
            }
            // When a line of level 1 fails, level is back at 1, and the lines of level 2 below it
            // are skipped here.
            if (rule.level > level) {
                continue;
            }
            const bool matched = test(rule, bytes, count, value);
            level = std::min(level, rule.level);
            if (!matched) {
                continuing = false;
                continue;
            }
            // A blank is due only once some text has been printed, so it never becomes the first
            // entry, the one Magic::type returns.
            if (separator && !rule.noSpace && !rule.description.empty()) {
                context.results.emplace_back(" ");
                separator = false;
            }
            mprint(context, rule, value);
            separator = separator || !rule.description.empty();
            // The first matching line with a description settles the body while the flag holds. A
            // match without one only opens the next level and lets the walk go on.
            if (continuing && !rule.description.empty()) {
                return true;
            }
            ++level;
        }
        // A main rule without continuation lines decides by itself. If the flag was left cleared
        // by a failed line, the search goes on with the next main rule.
        if (continuing) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Text tests

constexpr std::size_t kKeywordBytes = 1024;
constexpr std::size_t kHighBitBytes = 128;
constexpr std::size_t kTarRecord = 512;

// Ours: words that, found as a whole token near the start, tell a text's kind.
constexpr const char* kTextTypes[] = {
    "text/html",          "text/xml",    "text/x-c",          "text/x-c++",
    "text/x-shellscript", "text/x-perl", "text/x-python",     "message/rfc822",
    "message/news",       "text/css",    "application/x-tex",
};
// type is an index into kTextTypes, so that table cannot be reordered without changing the numbers
// below: 9 stands for text/css.
struct Keyword {
    const char* word;
    int type;
};
// Words are compared with a whole token and with case: std::string is found between blanks, but
// std::string& is not.
constexpr Keyword kKeywords[] = {
    {"<html>", 0},
    {"<HTML>", 0},
    {"<head>", 0},
    {"<HEAD>", 0},
    {"<title>", 0},
    {"<TITLE>", 0},
    {"<!DOCTYPE", 0},
    {"<!doctype", 0},
    {"<?xml", 1},
    {"<xsl:stylesheet", 1},
    {"#include", 2},
    {"#define", 2},
    {"#ifndef", 2},
    {"#ifdef", 2},
    {"#pragma", 2},
    {"namespace", 3},
    {"std::string", 3},
    {"public:", 3},
    {"#!/bin/sh", 4},
    {"#!/bin/bash", 4},
    {"#!/bin/csh", 4},
    {"#!/usr/bin/env", 4},
    {"#!/usr/bin/perl", 5},
    {"#!/usr/local/bin/perl", 5},
    {"#!/usr/bin/python", 6},
    {"#!/usr/bin/python3", 6},
    {"Received:", 7},
    {"Return-Path:", 7},
    {"Message-ID:", 7},
    {"Delivered-To:", 7},
    {"Newsgroups:", 8},
    {"Path:", 8},
    {"Xref:", 8},
    {"@charset", 9},
    {"@import", 9},
    {"@media", 9},
    {"\\documentclass", 10},
    {"\\documentstyle", 10},
    {"\\begin{document}", 10},
    {"\\input", 10},
};
static_assert(std::size(kKeywords) == 40 && std::size(kTextTypes) == 11);

// The byte at i, or 0 past the end (the tests were written for a NUL-ended buffer).
unsigned char byteAt(const unsigned char* bytes, std::size_t count, std::size_t i) {
    return i < count ? bytes[i] : 0;
}

bool isAlnum(unsigned char c) {
    return std::isalnum(c) != 0;
}

// Wants a dot, white space if there is any, and then two characters that can begin a request, as
// in .TH at the very start of the body.
bool isTroff(const unsigned char* bytes, std::size_t count) {
    if (byteAt(bytes, count, 0) != '.') {
        return false;
    }
    std::size_t at = 1;
    while (at < count && std::isspace(bytes[at]) != 0) {
        ++at;
    }
    const unsigned char first = byteAt(bytes, count, at);
    const unsigned char second = byteAt(bytes, count, at + 1);
    return (isAlnum(first) || first == '\\') && (isAlnum(second) || first == '"');
}

// A c in the first column with white space behind it opens a comment line in fixed-form Fortran.
// For a body of one byte byteAt gives 0, which is not white space.
bool isFortran(const unsigned char* bytes, std::size_t count) {
    const unsigned char first = byteAt(bytes, count, 0);
    return (first == 'c' || first == 'C') && std::isspace(byteAt(bytes, count, 1)) != 0;
}

const char* keywordType(const unsigned char* bytes, std::size_t count) {
    const std::size_t length = std::min(count, kKeywordBytes);
    // memchr must not get a null pointer even for a length of 0, so an empty body leaves before
    // it.
    if (length == 0) {
        return nullptr;
    }
    // Tokens end where a NUL ends the text.
    const auto* nul = static_cast<const unsigned char*>(std::memchr(bytes, '\0', length));
    const std::string_view text(reinterpret_cast<const char*>(bytes),
                                nul != nullptr ? static_cast<std::size_t>(nul - bytes) : length);
    constexpr std::string_view delimiters = " \t\n\r\f";
    // Tokens are taken in the order of the body and each is looked up in the whole table, so the
    // earliest known word in the text decides, not the earliest in the table.
    for (std::size_t at = text.find_first_not_of(delimiters); at != std::string_view::npos;) {
        // For the last token find_first_of returns npos, which min turns into the end of the text.
        const std::size_t end = std::min(text.find_first_of(delimiters, at), text.size());
        const std::string_view token = text.substr(at, end - at);
        for (const Keyword& keyword : kKeywords) {
            if (token == keyword.word) {
                return kTextTypes[keyword.type];
            }
        }
        at = text.find_first_not_of(delimiters, end);
    }
    return nullptr;
}

// The octal checksum field of a tar header, -1 when it is not one.
std::int64_t octalField(const unsigned char* field, int digits) {
    // Blanks use up the field as well: eight of them bring digits to 0 and give -1, so the loop
    // cannot run out of the field.
    while (std::isspace(*field) != 0) {
        ++field;
        if (--digits <= 0) {
            return -1;
        }
    }
    // A field of two blanks, 5432, a NUL and a blank gives 5 * 512 + 4 * 64 + 3 * 8 + 2 = 2842.
    std::int64_t value = 0;
    while (digits > 0 && *field >= '0' && *field <= '7') {
        value = (value << 3) | (*field++ - '0');
        --digits;
    }
    // The number may end at a NUL, at white space or with the field. The -1 for anything else
    // never equals the sum in isTar, which is at least 256.
    if (digits > 0 && *field != '\0' && std::isspace(*field) == 0) {
        return -1;
    }
    return value;
}

bool isTar(const unsigned char* bytes, std::size_t count) {
    constexpr std::size_t kChecksumAt = 148;
    constexpr int kChecksumSize = 8;
    // The checksum covers the whole header record, so a shorter piece cannot be recognised as tar.
    if (count < kTarRecord) {
        return false;
    }
    const std::int64_t recorded = octalField(bytes + kChecksumAt, kChecksumSize);
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < kTarRecord; ++i) {
        sum += bytes[i];
    }
    // The recorded sum is made with blanks in the checksum field, so its eight bytes are taken out
    // and 8 * 32 = 256 put in. A record of 512 zero bytes therefore sums to 256 against a recorded
    // 0 and is no tar header.
    for (int i = 0; i < kChecksumSize; ++i) {
        sum -= bytes[kChecksumAt + i];
    }
    sum += ' ' * kChecksumSize;
    return sum == recorded;
}

// The first test that holds gives the answer, so their order matters: a text that opens like troff
// is never searched for keywords.
bool textTests(MagicContext& context, const unsigned char* bytes, std::size_t count) {
    if (isTroff(bytes, count)) {
        context.results.emplace_back("application/x-troff");
        return true;
    }
    if (isFortran(bytes, count)) {
        context.results.emplace_back("text/plain");
        return true;
    }
    if (const char* type = keywordType(bytes, count)) {
        context.results.emplace_back(type);
        // This note is a second entry, so it leaves the type that Magic::type returns as it is.
        if (std::memchr(bytes, '\033', std::min(count, kKeywordBytes)) != nullptr) {
            context.results.emplace_back(" (with escape sequences)");
        }
        return true;
    }
    if (isTar(bytes, count)) {
        context.results.emplace_back("application/x-tar");
        return true;
    }
    return false;
}

// Only the first 128 bytes count: a high byte further on leaves the body as text, while UTF-8 text
// with an accented letter near its start is taken for data. An empty body has no such byte.
bool hasHighBit(const unsigned char* bytes, std::size_t count) {
    const std::size_t length = std::min(count, kHighBitBytes);
    return std::any_of(bytes, bytes + length, [](unsigned char c) { return c >= 0x80; });
}

// ---------------------------------------------------------------------------------------------
// Inflating

constexpr std::size_t kInflateStep = 1024;

// What could be inflated, up to kMaxInflatedBytes; a stream error ends it with what came before.
std::string inflated(Tavrel::Decompression::Type type, const unsigned char* bytes,
                     std::size_t count) {
    Tavrel::Decompression decompression(type);
    decompression.setInput(reinterpret_cast<const char*>(bytes), count);
    std::string output;
    char step[kInflateStep];
    try {
        while (output.size() < kMaxInflatedBytes) {
            // The last step is cut to what is left, so the output stops exactly at the limit.
            const std::size_t room = std::min(sizeof step, kMaxInflatedBytes - output.size());
            const std::size_t got = decompression.readOutput(step, room);
            // Nothing more comes at the end of the stream, and also when the first bytes of a
            // longer body run out. That is no error here.
            if (got == 0) {
                break;
            }
            output.append(step, got);
        }
    } catch (const Tavrel::DecompressionException&) {
    }
    return output;
}

} // namespace

int tryit(MagicContext& context, const unsigned char* bytes, std::size_t count, Decoding decoding) {
    if (decoding == Decoding::FirstCall && context.encoding != nullptr) {
        const std::string_view encoding = context.encoding;
        // The names are compared exactly and in lower case. With another encoding name the rules
        // run on the bytes as they came.
        if (encoding == "gzip" || encoding == "deflate") {
            const std::string body =
                inflated(encoding == "gzip" ? Tavrel::Decompression::Type::GZIP
                                            : Tavrel::Decompression::Type::DEFLATE,
                         bytes, count);
            // Only an empty result counts as a failure; a body inflated in part is judged by the
            // part there is.
            if (body.empty()) {
                report("NOTE: decompress failed");
                return 4;
            }
            // context.encoding is still set for this second call, and Decoding::Never keeps it
            // from being applied again. A gzip file inside a gzip body is thus judged by its own
            // first bytes.
            return tryit(context, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                         Decoding::Never);
        }
    }
    // The file's rules come before the built-in tests, so a magic file can decide a body that the
    // keywords would also recognise.
    if (context.rules != nullptr && match(context, bytes, count)) {
        return 1;
    }
    if (textTests(context, bytes, count)) {
        return 1;
    }
    return hasHighBit(bytes, count) ? 3 : 2;
}

} // namespace ZTK
