// Fuzzes ZTK::ChunkEncoding against a plain decoder of the chunked coding of our tests: the same
// bytes consumed, the same refusal, and size and content that agree with the decoder's chunks.
// The first byte seeds the split sizes and the offset content is read from.

#include "web/engine/exception.h"
#include "web/engine/flow.h"
#include "web/engine/http/body_framing.h"
#include "web/engine/string_util.h"
#include "web/engine/tests/plain_chunk_decoder.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const plainchunk::Decoded expected = plainchunk::decode(text);
    ZTK::ChunkEncoding body(std::make_unique<ZTK::FlowStore>());
    std::uint32_t seed = data[0] | 0x100u;
    std::size_t consumed = 0;
    bool refused = false;
    try {
        while (consumed < text.size() && body.needsInput()) {
            seed = seed * 1103515245u + 12345u;
            const std::size_t piece =
                std::min<std::size_t>(text.size() - consumed, 1 + (seed >> 16) % 64);
            const std::vector<char> copy(text.begin() + consumed, text.begin() + consumed + piece);
            const std::size_t used = body.input(copy.data(), copy.size());
            check(used <= piece);
            consumed += used;
            if (used < piece) {
                break;
            }
        }
    } catch (const ZTK::WebEngineException&) {
        refused = true;
    }
    check(refused == expected.refused);
    if (refused) {
        return 0;
    }
    check(consumed == expected.consumed);
    check(body.needsInput() == !expected.ended);
    check(body.size() == expected.size);
    std::string content(expected.data.size() + 8, '\0');
    content.resize(body.content(content.data(), content.size(), 0));
    check(content == expected.data);
    const std::size_t offset = expected.data.empty() ? 0 : data[0] % expected.data.size();
    std::string tail(expected.data.size() + 8, '\0');
    tail.resize(body.content(tail.data(), tail.size(), offset));
    check(tail == expected.data.substr(offset));
    check(ZTK::StringUtil::output(body) == text.substr(0, consumed));
    return 0;
}
