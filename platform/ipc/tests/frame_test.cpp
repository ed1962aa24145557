/*
 * Tests the framing of property list values on a byte stream: a 4-byte big-endian payload length,
 * then the value as a binary property list. Frames go into a FrameDecoder in pieces, all at once
 * or through the room it offers, and next then yields a value, asks for more bytes or reports the
 * stream malformed. The tests of malformed input build their bytes by hand with lengthHeader.
 */
#include "platform/ipc/frame.h"
#include "platform/plist/codec.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace tavrel::ipc {
namespace {

pl::Value sampleValue() {
    pl::Value value;
    value["selector"] = "setObject:forKey:sender:";
    value["count"] = -3;
    value["blob"] = pl::Data{0, 1, 2, 255};
    return value;
}

// Each cast keeps the low 8 bits of its shift, so the highest byte comes first on any host: 70000
// is 0x00011170 and gives 00, 01, 11, 70.
std::vector<std::uint8_t> lengthHeader(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

TEST(FrameTest, RoundTripsWhenFedOneByteAtATime) {
    const std::vector<std::uint8_t> frame = encodeFrame(sampleValue()).value();
    FrameDecoder decoder;
    pl::Value decoded;
    // Stops before the last byte, so each byte fed here must leave the frame unfinished, also the
    // first three, when not even the length is known.
    for (std::size_t index = 0; index + 1 < frame.size(); ++index) {
        decoder.feed(std::span(&frame[index], 1));
        ASSERT_EQ(decoder.next(&decoded), FrameDecoder::Status::NeedMore);
        EXPECT_TRUE(decoder.hasPartialFrame());
    }
    decoder.feed(std::span(&frame.back(), 1));
    ASSERT_EQ(decoder.next(&decoded), FrameDecoder::Status::Frame);
    EXPECT_EQ(decoded, sampleValue());
    EXPECT_FALSE(decoder.hasPartialFrame());
}

// The payload is the value's binary property list byte for byte, its offsets counted from its
// own start, also where they grow wider around 256 and 65,536 bytes. A buffer reused for every
// frame, growing and then shrinking, holds each as a new one would.
TEST(FrameTest, HeaderIsBigEndianPayloadLengthBeforeTheEncodedValue) {
    // In a binary property list with the shortest length field, 245 bytes of data end at offset 8
    // + 3 + 245 = 256. 65520 bytes end at 8 + 4 + 65520 = 65532, which would be 65536 if wrongly
    // counted from the frame's start.
    const pl::Value values[] = {pl::Value("x"),
                                sampleValue(),
                                pl::Value(pl::Data(238, 7)),
                                pl::Value(pl::Data(245, 7)),
                                pl::Value(pl::Data(65520, 7)),
                                pl::Value(pl::Data(70000, 7))};
    for (const pl::Value& value : values) {
        const std::vector<std::uint8_t> frame = encodeFrame(value).value();
        const std::vector<std::uint8_t> list = *pl::encode(value, pl::Format::Binary).bytes;
        SCOPED_TRACE(list.size());
        EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 4),
                  lengthHeader(static_cast<std::uint32_t>(list.size())));
        // Given both ends of both ranges, std::equal also fails when the lengths differ.
        EXPECT_TRUE(std::equal(frame.begin() + 4, frame.end(), list.begin(), list.end()));
    }
    std::vector<std::uint8_t> reused;
    for (const auto& value : {values[0], values[5], values[1], values[4], values[0], values[3]}) {
        ASSERT_TRUE(encodeFrameInto(value, reused));
        EXPECT_EQ(reused, encodeFrame(value).value());
    }
}

TEST(FrameTest, SplitsSeveralFramesFromOneRead) {
    std::vector<std::uint8_t> bytes;
    for (int index = 0; index < 3; ++index) {
        const std::vector<std::uint8_t> frame = encodeFrame(pl::Value(index)).value();
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    FrameDecoder decoder;
    decoder.feed(bytes);
    for (int index = 0; index < 3; ++index) {
        pl::Value decoded;
        ASSERT_EQ(decoder.next(&decoded), FrameDecoder::Status::Frame);
        EXPECT_EQ(decoded, pl::Value(index));
    }
    pl::Value none;
    // The third frame must use up the bytes exactly; a miscounted boundary would leave a rest or
    // fail earlier.
    EXPECT_EQ(decoder.next(&none), FrameDecoder::Status::NeedMore);
}

// Reads straight into the room the decoder offers, as a connection does: a frame larger than a
// chunk takes the chunk and then its rest, and the next one of up to the last frame's size (at
// most kMaxRememberedFrameBytes) one read into room for all of it.
TEST(FrameTest, RoomForAFrameOfTheSizeOfTheLastBeforeItsLengthIsKnown) {
    const std::size_t chunk = 64 * 1024;
    const auto frameOf = [](std::size_t bytes) {
        return encodeFrame(pl::Value(pl::Data(bytes, 0x5A))).value();
    };
    const auto receive = [&](FrameDecoder& decoder, const std::vector<std::uint8_t>& frame) {
        std::size_t reads = 0;
        for (std::size_t at = 0; at < frame.size(); ++reads) {
            // Each room is handed back to received with the count really written before the next
            // is asked for. The count falls short of the room when the frame ends inside it.
            const std::span<std::uint8_t> room = decoder.receiveSpace(chunk);
            const std::size_t count = std::min(room.size(), frame.size() - at);
            std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at), count, room.begin());
            decoder.received(room, count);
            at += count;
        }
        pl::Value decoded;
        EXPECT_EQ(decoder.next(&decoded), FrameDecoder::Status::Frame);
        return reads;
    };
    FrameDecoder decoder;
    const std::vector<std::uint8_t> page = frameOf(chunk + 100);
    // The data alone is 65636 bytes, 100 more than the chunk, so a decoder with no earlier frame
    // to go by needs a second read.
    EXPECT_EQ(receive(decoder, page), 2U);
    EXPECT_EQ(receive(decoder, page), 1U);
    EXPECT_EQ(receive(decoder, frameOf(chunk + 50)), 1U);
    EXPECT_EQ(receive(decoder, frameOf(100)), 1U);
    // The 100-byte frame just before has replaced the larger size, so this page is again read in
    // two parts.
    EXPECT_EQ(receive(decoder, page), 2U) << "the room follows the last frame";
    const std::vector<std::uint8_t> large = frameOf(kMaxRememberedFrameBytes + 1);
    EXPECT_GT(receive(decoder, large), 1U);
    EXPECT_GT(receive(decoder, large), 1U) << "room for a frame this large waits for its length";
}

TEST(FrameTest, RefusesOversizedLengthBeforeTheBodyArrives) {
    FrameDecoder decoder;
    // Only the four header bytes are fed, so the verdict must come from the length alone.
    decoder.feed(lengthHeader(static_cast<std::uint32_t>(kMaxFramePayload + 1)));
    pl::Value decoded;
    EXPECT_EQ(decoder.next(&decoded), FrameDecoder::Status::Malformed);
    // Framing is lost for good.
    decoder.feed(encodeFrame(pl::Value(1)).value());
    EXPECT_EQ(decoder.next(&decoded), FrameDecoder::Status::Malformed);
}

TEST(FrameTest, RefusesMalformedPayloads) {
    const std::string xml = "<plist><string>x</string></plist>";
    const std::vector<std::vector<std::uint8_t>> payloads = {
        {},                                                // empty
        {'b', 'p', 'l', 'i', 's', 't', '0', '0', 1},       // truncated binary
        std::vector<std::uint8_t>(xml.begin(), xml.end()), // not binary
        {0xde, 0xad, 0xbe, 0xef},                          // garbage
    };
    for (const auto& payload : payloads) {
        // The length matches the payload, so the frame is complete and the refusal can only be due
        // to its content.
        std::vector<std::uint8_t> bytes = lengthHeader(static_cast<std::uint32_t>(payload.size()));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        // A new decoder for each payload, because Malformed sticks to the one that reported it.
        FrameDecoder decoder;
        decoder.feed(bytes);
        pl::Value decoded;
        EXPECT_EQ(decoder.next(&decoded), FrameDecoder::Status::Malformed) << payload.size();
    }
}

TEST(FrameTest, EncodingRefusesNullInsideAValue) {
    pl::Value value;
    value["nothing"] = nullptr;
    std::string error;
    EXPECT_FALSE(encodeFrame(value, &error));
    EXPECT_FALSE(error.empty());

    // The buffer starts with a valid frame; otherwise its being empty after the failure would
    // prove nothing.
    std::vector<std::uint8_t> reused = encodeFrame(sampleValue()).value();
    error.clear();
    EXPECT_FALSE(encodeFrameInto(value, reused, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(reused.empty()) << "no earlier frame may be sent in its place";
}

} // namespace
} // namespace tavrel::ipc
