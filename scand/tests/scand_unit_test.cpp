// The parts of the service that need no daemon: result keeping, the version text, the data-file
// checksum and listing, and the engine-result mapping.
#include "platform/testsupport/testsupport.h"
#include "scand/jdf_lister.h"
#include "scand/scan_operation.h"
#include "scand/scan_results.h"
#include "scand/vg_orvex.h"
#include "scand/work_queue.h"

#include <fstream>
#include <gtest/gtest.h>

namespace tavrel::scand {
namespace {

using namespace std::chrono_literals;

// The store is handed a clock that reads a local variable, so the test moves time by assignment
// and never sleeps. The refused take for uid 65534 must leave the entry in place: the owner's take
// right after it still succeeds, and that one removes it.
TEST(ScanResultStoreTest, ResultsAreKeptPerUidFetchedOnceAndExpire) {
    auto now = std::chrono::steady_clock::time_point{};
    ScanResultStore store([&now] { return now; });
    store.store(0, "id", {{"ScanResult", pl::Value(4)}});
    EXPECT_EQ(store.take(65534, "id"), std::nullopt) << "another uid";
    EXPECT_TRUE(store.take(0, "id").has_value());
    EXPECT_EQ(store.take(0, "id"), std::nullopt) << "fetched once";

    store.store(0, "old", {});
    // "old" is stored at 0 and "young" at the lifetime less 1 s. Two seconds later "old" is 1 s
    // past the lifetime while "young" is only 2 s old.
    now += kResultLifetime - 1s;
    store.store(0, "young", {});
    now += 2s;
    EXPECT_EQ(store.take(0, "old"), std::nullopt) << "older than the lifetime";
    EXPECT_TRUE(store.take(0, "young").has_value());
}

TEST(ScanResultStoreTest, TheOldestGoBeyondTheCap) {
    ScanResultStore store;
    // Ten entries more than the cap push out ids "0" to "9", so "9" is the last one gone and "10"
    // the oldest one kept.
    for (std::size_t i = 0; i < kMaxResults + 10; ++i) {
        store.store(1000, std::to_string(i), {});
    }
    EXPECT_EQ(store.size(), kMaxResults);
    EXPECT_EQ(store.take(1000, "9"), std::nullopt);
    EXPECT_TRUE(store.take(1000, "10").has_value());
}

TEST(ZTKWorkQueueTest, ServesInArrivalOrderAndIgnoresNull) {
    ZTKWorkQueue queue;
    queue.enqueue(nullptr);
    for (const char* id : {"a", "b", "c"}) {
        auto request = std::make_shared<ZTKScanRequest>();
        request->scanID = id;
        queue.enqueue(request);
    }
    // Three and not four: the null request took no place in the queue.
    EXPECT_EQ(queue.numberOfElements(), 3u);
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_EQ(queue.dequeue()->scanID, id);
    }
    // An empty queue answers at once with null and does not wait for work.
    EXPECT_EQ(queue.dequeue(), nullptr);
}

TEST(ZTKScanRequestTest, ARequestSentWholeArrivesWithEveryPropertyButItsProxy) {
    ZTKScanRequest sent;
    sent.fileHandle = -3;
    sent.fileName = "http://example.test/page";
    sent.scanID = "Scan-1";
    sent.scanType = kScanTypeBuffer;
    // The zero byte and 0xff show that the buffer travels as raw bytes; handling it as text would
    // cut or alter it.
    sent.networkBuffer = {0, 'a', 0xff};
    sent.scanOptions = pl::Dictionary{{kScanOptionsArchive, pl::Value(0)}};
    // The proxy is set so that the null on arrival proves it was left out on the way.
    sent.proxy = std::make_shared<ZTKScanRequest>();
    const auto arrived = ZTKScanRequest::fromPropertyList(pl::Value(sent.propertyList()));
    EXPECT_EQ(arrived->fileHandle, sent.fileHandle);
    EXPECT_EQ(arrived->fileName, sent.fileName);
    EXPECT_EQ(arrived->scanID, sent.scanID);
    EXPECT_EQ(arrived->scanType, sent.scanType);
    EXPECT_EQ(arrived->networkBuffer, sent.networkBuffer);
    EXPECT_EQ(arrived->scanOptions, sent.scanOptions);
    EXPECT_EQ(arrived->proxy, nullptr);

    // Missing options must arrive as missing and not as an empty dictionary.
    sent.scanOptions.reset();
    EXPECT_EQ(ZTKScanRequest::fromPropertyList(pl::Value(sent.propertyList()))->scanOptions,
              std::nullopt);

    // The expected bytes are copied first, so that the comparison does not depend on what
    // takePropertyList leaves in the request.
    const pl::Data buffer = sent.networkBuffer;
    EXPECT_EQ(ZTKScanRequest::fromPropertyList(pl::Value(sent.takePropertyList()))->networkBuffer,
              buffer);
}

TEST(EngineVersionTextTest, ThreeFormats) {
    struct Case {
        std::uint32_t version, extended;
        const char* text;
    } cases[] = {
        {0x00050002, 0, "5.2"},
        {0x00050002, 0xFFFFFFFF, "5.2"},
        {0x00050002, 0x00030007, "5.2.3.7"},
        {0x00050002, 0x0003FFFF, "5.2.3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engineVersionText(c.version, c.extended), c.text);
    }
}

// Known codes become small numbers; the others keep their value and get a general text. 0x80040210
// is expected as a positive 64-bit number, so the mapping has to widen it as unsigned, without
// extending the sign.
TEST(EngineResultTest, MapsCodesAndTexts) {
    struct Case {
        std::uint32_t engine;
        std::int64_t code;
        const char* text;
    } cases[] = {
        {0, 0, ""},
        {0x40203, 4, ""},
        {0x80040212, 2, "encrypted file"},
        {0x8004021a, 1, "corrupted file"},
        {0x80040231, 3, "scan aborted, possible zip bomb"},
        {0x40224, 0x40224, "internal error"},
        {0x80040210, 0x80040210, "internal error"},
    };
    for (const Case& c : cases) {
        const MappedResult mapped = mapEngineResult(static_cast<ORVEX_RESULT>(c.engine));
        EXPECT_EQ(mapped.code, c.code) << std::hex << c.engine;
        EXPECT_EQ(mapped.text, c.text) << std::hex << c.engine;
    }
}

class ZTKJDFListerTest : public ::testing::Test {
  protected:
    // The stream is a temporary that closes at the end of its statement, so the content is written
    // out before the path is returned.
    std::string file(const std::string& name, const std::string& content) {
        const std::string path = dir_ / name;
        std::ofstream(path) << content;
        return path;
    }
    tavrel::testing::ScopedTempDir dir_;
};

TEST_F(ZTKJDFListerTest, StatesTypesAndChecksums) {
    // The numbers after the path are state and type. States 0 and 2 are counted here, while state
    // 3 ("future.jdf") shows up neither among the checksums nor in the listing.
    ZTKJDFLister lister;
    lister.addJDF(file("new.jdf", "a"), 0, 0);
    lister.addJDF(file("old.jdf", "b"), 2, 0);
    lister.addJDF(file("meta.jdf", "c"), 0, 1); // listed, not checksummed
    lister.addJDF(file("future.jdf", "d"), 3, 0);
    lister.addJDF(dir_ / "missing.jdf", 0, 0); // unreadable: the MD5 of no bytes
    // These are the MD5 sums of "a", "b" and no bytes, in lower case, while getChecksum answers in
    // upper case.
    EXPECT_EQ(lister.jdfChecksum(), (std::vector<std::string>{"0cc175b9c0f1b6a831c399e269772661",
                                                              "92eb5ffee6ae2fec3ad71c777531578f",
                                                              "d41d8cd98f00b204e9800998ecf8427e"}));
    // The listing is built before the array is read, as vg_orvex_reset does. Names come back
    // sorted and without their directory.
    lister.getSortedJDFListing();
    EXPECT_EQ(lister.getSortedJDFArray(),
              (std::vector<std::string>{"meta.jdf", "missing.jdf", "new.jdf", "old.jdf"}));
}

TEST_F(ZTKJDFListerTest, OverallChecksumIgnoresOrderAndCase) {
    ZTKJDFLister empty;
    EXPECT_EQ(empty.getChecksum(), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(empty.getSortedJDFListing(), "\n\n\n\n");

    ZTKJDFLister one, two;
    // Both listers get the same two contents under other names and in the opposite order, so equal
    // sums show that neither names nor order count.
    one.addJDF(file("x.jdf", "x"), 0, 0);
    one.addJDF(file("y.jdf", "y"), 0, 0);
    two.addJDF(file("y2.jdf", "y"), 0, 0);
    two.addJDF(file("x2.jdf", "x"), 0, 0);
    EXPECT_EQ(one.getChecksum(), two.getChecksum());
    EXPECT_EQ(one.getChecksum().size(), 32u);
    EXPECT_NE(one.getChecksum(), empty.getChecksum());
}

} // namespace
} // namespace tavrel::scand
