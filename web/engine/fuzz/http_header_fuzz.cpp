// Fuzzes ZTK::HTTPHeader with arbitrary bytes offered in arbitrary splits: the count consumed,
// the stored lines and completion equal those of the whole input offered at once, and the
// output is exactly the bytes consumed. The first byte seeds the split sizes.

#include "web/engine/exception.h"
#include "web/engine/http/http_header.h"
#include "web/engine/string_util.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Result {
    bool raised = false;
    std::size_t consumed = 0;
    std::vector<std::string> lines;
    bool complete = false;
    std::string output;
    std::string fields;
};

Result feed(const std::string& bytes, std::uint32_t seed) {
    Result result;
    ZTK::HTTPHeader header;
    try {
        std::size_t at = 0;
        while (at < bytes.size()) {
            // Pieces of 1 to 16 bytes from a small linear congruential sequence, or all at once.
            std::size_t piece = bytes.size() - at;
            if (seed != 0) {
                seed = seed * 1103515245u + 12345u;
                piece = std::min<std::size_t>(piece, 1 + (seed >> 16) % 16);
            }
            // A copy of exactly the piece, so that a read past it is caught.
            const std::vector<char> copy(bytes.begin() + at, bytes.begin() + at + piece);
            const std::size_t used = header.input(copy.data(), copy.size());
            check(used <= piece);
            result.consumed += used;
            if (used < piece) {
                break;
            }
            at += piece;
        }
    } catch (const ZTK::WebEngineException&) {
        result.raised = true;
        return result;
    }
    result.complete = header.isMetadataComplete();
    header.eos();
    result.lines = header.lines();
    result.fields = header.getFieldValue("host") + "|" + header.getFieldValue("x") + "|" +
                    (header.hasField("content-length") ? "1" : "0") + "|" + header.headers();
    result.output = ZTK::StringUtil::output(header);
    check(!header.hasOutput());
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Result whole = feed(bytes, 0);
    const Result split = feed(bytes, data[0] | 0x100u);
    check(whole.raised == split.raised);
    if (whole.raised) {
        return 0;
    }
    check(split.consumed == whole.consumed);
    check(split.lines == whole.lines);
    check(split.complete == whole.complete);
    check(split.fields == whole.fields);
    check(whole.output == bytes.substr(0, whole.consumed));
    check(split.output == whole.output);
    std::string joined;
    for (const std::string& line : whole.lines) {
        joined += line;
    }
    check(joined == whole.output);
    return 0;
}
