// Content type detection as the engine asks for it: the text tests and decoding on a detector
// without rules, and the daemon's magic.mime on samples written here.
#include "web/engine/contenttype/decompression.h"
#include "web/engine/contenttype/magic.h"
#include "web/engine/contenttype/magic_rules.h"
#include "web/engine/tests/compressed_samples.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <vector>

// Counts the bytes held through operator new, so that a test can tell the most a call held.
namespace {
// The counters below move only while this is true, so a test can leave its own preparations and
// assertions out of the figure.
std::atomic<bool> counting{false};
// The balance since the last reset, not the whole heap. It is signed because a block allocated
// before counting began may be freed during it, which takes the balance below zero.
std::atomic<std::int64_t> heldBytes{0};
std::atomic<std::int64_t> peakBytes{0};
// Each block starts with its own size. A whole max_align_t is set aside for it, so the pointer
// handed out keeps the alignment malloc gave.
constexpr std::size_t kHeader = alignof(std::max_align_t);
} // namespace

// Replaces the global operator new for the whole test program, so allocations inside the library
// and the standard containers are seen too.
void* operator new(std::size_t size) {
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    // Stored even while nothing is counted: operator delete reads it for each block, and counting
    // may be switched on between the two calls.
    std::memcpy(block, &size, sizeof size);
    if (counting) {
        const std::int64_t now = heldBytes += static_cast<std::int64_t>(size);
        std::int64_t peak = peakBytes;
        // A failed exchange loads the current peak into the local variable. The loop therefore
        // ends either when this value is stored or when another thread has stored one at least as
        // high.
        while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
        }
    }
    return static_cast<char*>(block) + kHeader;
}
// The array forms go through the single-object ones, so every block has the same header whichever
// delete frees it.
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* pointer) noexcept {
    // Deleting null is legal, and stepping back from null to a header would not be.
    if (pointer == nullptr) {
        return;
    }
    void* block = static_cast<char*>(pointer) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    if (counting) {
        heldBytes -= static_cast<std::int64_t>(size);
    }
    std::free(block);
}
void operator delete[](void* pointer) noexcept {
    operator delete(pointer);
}
// The size passed by the caller is not needed, since the block's header has it.
void operator delete(void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}

namespace {

using compressed::Wrapper;

// The path does not exist, which gives a detector with no rules and no complaint, so only the text
// tests and the decoding are at work. It is built on first use and shared by the cases.
const ZTK::Magic& withoutRules() {
    static const ZTK::Magic magic("/nonexistent/magic.mime");
    return magic;
}

// Reads the magic file the build names, once per run. The rules are not read again for each
// sample.
const ZTK::Magic& shipped() {
    static const ZTK::Magic magic(TAVREL_WEBD_MAGIC_FILE);
    return magic;
}

struct DetectionCase {
    const char* name;
    // The content encoding as the engine passes it on; null if there is none.
    const char* encoding;
    std::string bytes;
    const char* type;
};

std::string html() {
    return "<html>\n<head><title>t</title></head>\n<body>hello</body>\n</html>\n";
}

// The position must be below 200, the length of the text. The cases use 127 and 128 to find the
// border: a high byte among the first 128 bytes makes the body binary, one right after them does
// not.
std::string highByteAt(std::size_t position) {
    std::string text(200, 'a');
    text[position] = static_cast<char>(0x80);
    return text;
}

std::string tarHeader() {
    std::string block(512, '\0');
    std::memcpy(block.data(), "file.txt", 8);
    std::memcpy(block.data() + 100, "0000644", 7);
    std::memcpy(block.data() + 257, "ustar", 5);
    // The tar checksum is taken with its own field filled with blanks, so this has to happen
    // before the sum.
    std::memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : block) {
        sum += static_cast<unsigned char>(c);
    }
    char checksum[8];
    // Writes six octal digits and a NUL. The sum here is 814 for the name, 350 for the mode, 559
    // for "ustar" and 256 for the blanks, 1979 in all, which gives "003673".
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    // Seven of the field's eight bytes are overwritten, and the last keeps its blank, as the
    // format wants it.
    std::memcpy(block.data() + 148, checksum, 7);
    return block;
}

TEST(ContentTypeTest, TextTestsAndDecodingWithoutRules) {
    // Encoding names are compared by case: "GZIP" leaves the body packed, so it counts as binary.
    // "deflate" means the zlib-wrapped form, and raw deflate under that label ends as
    // compressed_error, as does plain text labelled gzip.
    const std::vector<DetectionCase> cases = {
        {"html keyword", nullptr, html(), "text/html"},
        {"html keyword with an ESC byte", nullptr, html() + "\033[1m", "text/html"},
        {"plain 7-bit text", nullptr, "just some words\nand more\n", "text/plain"},
        {"a high byte at 127", nullptr, highByteAt(127), "application/octet-stream"},
        {"a high byte at 128", nullptr, highByteAt(128), "text/plain"},
        {"troff", nullptr, ".TH LS 1\n", "application/x-troff"},
        {"fortran", nullptr, "C     comment\n", "text/plain"},
        {"tar header", nullptr, tarHeader(), "application/x-tar"},
        {"real gzip", "gzip", compressed::deflated(html(), Wrapper::Gzip), "text/html"},
        {"not gzip, labelled gzip", "gzip", "<html>\nnot compressed\n", "compressed_error"},
        {"GZIP is not decoded", "GZIP", compressed::deflated(html(), Wrapper::Gzip),
         "application/octet-stream"},
        {"zlib-wrapped deflate", "deflate", compressed::deflated(html(), Wrapper::Zlib),
         "text/html"},
        {"raw deflate labelled deflate", "deflate", compressed::deflated(html(), Wrapper::Raw),
         "compressed_error"},
        {"another encoding name examines the bytes", "br", html(), "text/html"},
        {"empty body", nullptr, "", "text/plain"},
    };
    for (const DetectionCase& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(withoutRules().type(c.encoding, c.bytes.data(), c.bytes.size()), c.type)
            << c.name;
        const std::string errors = testing::internal::GetCapturedStderr();
        // Comparing the two conditions checks both directions: the note appears when decoding
        // fails, and stays away in all other cases.
        EXPECT_EQ(errors.find("NOTE: decompress failed") != std::string::npos,
                  std::string(c.type) == "compressed_error")
            << c.name;
    }
}

TEST(ContentTypeTest, EscapeNoteIsTheSecondResult) {
    const std::string body = html() + "\033[1m";
    ZTK::MagicContext context;
    // Called directly because type() gives only the type, while the note is a second entry in the
    // context's results.
    EXPECT_EQ(ZTK::tryit(context, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                         ZTK::Decoding::Never),
              1);
    EXPECT_EQ(context.results, (std::vector<std::string>{"text/html", " (with escape sequences)"}));
}

// Two letters and 0x3a filler bytes end at 0x3c, where a little-endian 0x80 points to the second
// header. The bytes are then padded to 0x80, where "PE" or "NE" stands, so the two samples differ
// in a single letter.
std::string peSample(bool withPEHeader) {
    std::string bytes = "MZ" + std::string(0x3a, '\x90');
    bytes += std::string("\x80\x00\x00\x00", 4);
    bytes.resize(0x80, '\0');
    bytes += withPEHeader ? std::string("PE\0\0", 4) : std::string("NE\0\0", 4);
    bytes += std::string(200, '\x01');
    return bytes;
}

std::string padded(std::string head) {
    // The filler brings short heads to 4096 bytes. Heads that contain a NUL are built with an
    // explicit length, because a plain literal would end there.
    head.resize(4096, '\x01');
    return head;
}

TEST(ContentTypeTest, ShippedMagicNamesTheSamples) {
    // The gzip sample without an encoding is named as gzip, and the one labelled "gzip" by what is
    // inside it. The ELF literal is split because "E" is a hex digit and would otherwise become
    // part of the escape before it.
    const std::vector<DetectionCase> cases = {
        {"flash video", nullptr, padded(std::string("FLV\x01\x05\x00\x00\x00\x09", 9)),
         "video/x-flv"},
        {"mp3 with ID3", nullptr, padded(std::string("ID3\x03\x00\x00\x00\x00\x0f\x76", 10)),
         "audio/mpeg"},
        {"mp3 frame sync, MPEG-1 layer III", nullptr, padded("\xff\xfb\x90\x64"), "audio/mpeg"},
        {"mp3 frame sync, MPEG-2 layer III", nullptr, padded("\xff\xf3\x90\x64"), "audio/mpeg"},
        {"PE", nullptr, peSample(true), "application/x-msdownload"},
        {"DOS program without a PE header", nullptr, peSample(false), "application/x-dosexec"},
        {"ELF", nullptr,
         padded("\x7f"
                "ELF\x02\x01\x01"),
         "application/x-executable"},
        {"Mach-O", nullptr, padded("\xcf\xfa\xed\xfe\x07"), "application/x-mach-binary"},
        {"zip", nullptr, padded(std::string("PK\x03\x04\x14\x00", 6)), "application/zip"},
        {"PDF", nullptr, padded("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"), "application/pdf"},
        {"gzip, not decoded", nullptr, compressed::deflated(html(), Wrapper::Gzip),
         "application/x-gzip"},
        {"PNG", nullptr, padded("\x89PNG\r\n\x1a\n"), "image/png"},
        {"JPEG", nullptr, padded("\xff\xd8\xff\xe0"), "image/jpeg"},
        {"GIF", nullptr, padded("GIF89a"), "image/gif"},
        {"HTML document", nullptr, "<!DOCTYPE html>\n<html>", "text/html"},
        {"gzip'd PE, decoded", "gzip", compressed::deflated(peSample(true), Wrapper::Gzip),
         "application/x-msdownload"},
        {"unnamed binary", nullptr, padded("\x01\x02\x03\xfe"), "application/octet-stream"},
    };
    for (const DetectionCase& c : cases) {
        EXPECT_EQ(shipped().type(c.encoding, c.bytes.data(), c.bytes.size()), c.type) << c.name;
    }
}

TEST(ContentTypeTest, ShippedMagicReadsWithoutComplaint) {
    testing::internal::CaptureStderr();
    const ZTK::FileTypeImpl file(TAVREL_WEBD_MAGIC_FILE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // An unreadable file gives no message either, only an empty rule list, so silence alone would
    // not prove that the file was read.
    EXPECT_GE(file.rules().size(), 20u);
}

// Checks the helper at a small size first, since the next test trusts it for a stream too large to
// inflate whole.
TEST(ContentTypeTest, ZerosHelperMakesAValidGzipStream) {
    const std::string zeros =
        compressed::inflatedWhole(compressed::gzipOfZeros(100000), Wrapper::Gzip);
    EXPECT_EQ(zeros, std::string(100000, '\0'));
}

// A gigabyte of zeros, gzip'd: the guess inflates no more than its bound, whatever the stream
// would give. Before the bound it held the whole inflated body.
TEST(ContentTypeTest, GzipBombIsInflatedOnlyAsFarAsTheBound) {
    // Built before counting starts, so the memory the helper uses stays out of the peak.
    const std::string bomb = compressed::gzipOfZeros(std::uint64_t{1} << 30);
    heldBytes = 0;
    peakBytes = 0;
    counting = true;
    // If this test runs alone, shipped() builds its detector here, and the rules it holds count
    // toward the peak too.
    const std::string type = shipped().type("gzip", bomb.data(), bomb.size());
    // Switched off before the assertions, which may allocate memory of their own.
    counting = false;
    EXPECT_EQ(type, "text/plain");
    EXPECT_LT(peakBytes.load(), 1 << 20) << "held at most " << peakBytes.load() << " bytes";
    // The check above is a fixed ceiling of 1 MiB for a body of 1 GiB. This one moves with the
    // engine's constant and allows twice its value.
    EXPECT_LE(peakBytes.load(), static_cast<std::int64_t>(ZTK::kMaxInflatedBytes) * 2);
}

TEST(DecompressionTest, ReadsInStepsAndReportsErrors) {
    const std::string body(5000, 'z');
    const std::string gzip = compressed::deflated(body, Wrapper::Gzip);
    Tavrel::Decompression inflater(Tavrel::Decompression::Type::GZIP);
    inflater.setInput(gzip.data(), gzip.size());
    EXPECT_FALSE(inflater.needsInput());
    std::string out;
    char step[1024];
    // A return of 0 ends the loop. With a step of 1024 bytes the 5000-byte body takes at least
    // five reads, so the inflater has to keep its place between calls.
    while (const std::size_t got = inflater.readOutput(step, sizeof step)) {
        EXPECT_LE(got, sizeof step);
        out.append(step, got);
    }
    EXPECT_EQ(out, body);
    // With the whole stream consumed, the inflater asks for input again; right after setInput it
    // did not.
    EXPECT_TRUE(inflater.needsInput());

    Tavrel::Decompression broken(Tavrel::Decompression::Type::DEFLATE);
    broken.setInput("not zlib", 8);
    try {
        broken.readOutput(step, sizeof step);
        // Reached only if bad input raised nothing, which would otherwise pass unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const Tavrel::DecompressionException& error) {
        EXPECT_EQ(std::string(error.what()), "Error during inflate (-3)");
    }
}

TEST(StaticsTest, MagicPathReplacesTheDetector) {
    ZTK::Statics& statics = ZTK::Statics::getStatics();
    EXPECT_EQ(&statics, &ZTK::Statics::getStatics());
    // There is one Statics for the whole process, so a path set here stays in force after the
    // test. The detector left behind is the one without rules.
    statics.setMagicPath(TAVREL_WEBD_MAGIC_FILE);
    ASSERT_TRUE(statics.hasMagic());
    EXPECT_EQ(statics.magic().type(nullptr, "%PDF-1.7\n", 9), "application/pdf");
    statics.setMagicPath("/nonexistent/magic.mime");
    // The same bytes as above now come out as plain text, which shows that the old rules went with
    // the old detector.
    EXPECT_EQ(statics.magic().type(nullptr, "%PDF-1.7\n", 9), "text/plain");
}

} // namespace
