// The content type detector's inside: the rules of one magic file (FileTypeImpl), read in the
// classic magic-file format, and one detection over them (MagicContext, tryit). ZTK::Magic
// (web/engine/contenttype/magic.h) is the interface; this header is for it and for the tests that
// look at every result text a detection prints.
//
// Bounds: lines are read up to 199 characters, values up to 63 bytes, descriptions up to 49
// characters; every offset a rule computes, also from the content, is checked before a byte is
// read; inflating a compressed body stops at kMaxInflatedBytes.
// Threads: the rules are only read once loaded; a match's context is its caller's.
// Not for: choosing the answer text (ZTK::Magic::type does).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZTK {

// Value types, numbered as the magic-file format numbers them; 0 is a type the reader did not
// know, whose rule never matches.
enum MagicType : int {
    kMagicUnknown = 0,
    kMagicByte = 1,
    kMagicShort = 2,
    kMagicLong = 4,
    kMagicString = 5,
    kMagicDate = 6,
    kMagicBEShort = 7,
    kMagicBELong = 8,
    kMagicBEDate = 9,
    kMagicLEShort = 10,
    kMagicLELong = 11,
    kMagicLEDate = 12,
};

inline constexpr unsigned kMagicIndirect = 1;
inline constexpr unsigned kMagicUnsigned = 2;
inline constexpr std::size_t kMagicLineBuffer = 200;
inline constexpr std::size_t kMagicStringCapacity = 64;
inline constexpr std::size_t kMagicDescriptionCapacity = 50;
// A compressed body is inflated for a guess up to this many bytes: the guess needs its head
// only, and a small bomb must not cost more.
inline constexpr std::size_t kMaxInflatedBytes = 65536;

// The single printf conversion a description may hold, split at load so that only a format we
// built reaches printf.
struct DescriptionFormat {
    std::string before;     // literal text, "%%" already made "%"
    std::string conversion; // "%", flags, width, precision and the conversion letter; or empty
    std::string after;
};

struct MagicRule {
    int lineNumber = 0;
    unsigned flags = 0;
    int level = 0;
    int indirectType = kMagicLong;
    std::int64_t indirectAddend = 0;
    std::int64_t offset = 0;
    char relation = '=';
    int type = kMagicUnknown;
    std::size_t stringLength = 0;
    std::int64_t number = 0;
    std::array<char, kMagicStringCapacity> string{};
    std::int64_t mask = ~std::int64_t{0};
    bool noSpace = false;
    std::string description;
    DescriptionFormat format;
};

class FileTypeImpl {
  public:
    // Reads the magic file at path; one that cannot be opened gives no rules. Malformed lines
    // are reported on standard error.
    explicit FileTypeImpl(const std::string& path);

    const std::vector<MagicRule>& rules() const { return rules_; }

  private:
    void parse(const char* line, int lineNumber);

    std::vector<MagicRule> rules_;
};

struct MagicContext {
    const std::vector<MagicRule>* rules = nullptr;
    const char* encoding = nullptr; // may be null
    std::vector<std::string> results;
};

// 1: a rule or text test printed the results; 2: plain text; 3: binary data; 4: a compressed
// body that could not be inflated.
enum class Decoding { FirstCall, Never };
int tryit(MagicContext& context, const unsigned char* bytes, std::size_t count, Decoding decoding);

} // namespace ZTK
