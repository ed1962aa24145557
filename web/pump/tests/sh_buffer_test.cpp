// The output buffer's accounting: partly read bytes keep their place, new bytes go to the free
// tail, and a buffer read empty starts again at the front.

#include "web/pump/sh_buffer.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using tavrel::web::ZTKSHBuffer;

TEST(ZTKSHBufferTest, PartlyReadBytesStayAheadOfNewOnesUntilReadEmpty) {
    ZTKSHBuffer buffer(10);
    char* space = nullptr;
    ASSERT_EQ(buffer.writeBuf(&space), 10u);
    std::memcpy(space, "abcdef", 6);
    buffer.bytesWritten(6);
    buffer.bytesRead(4);

    const char* unread = nullptr;
    ASSERT_EQ(buffer.readBuf(&unread), 2u);
    EXPECT_EQ(std::string(unread, 2), "ef");
    ASSERT_EQ(buffer.writeBuf(&space), 4u); // only the tail: no compaction
    std::memcpy(space, "gh", 2);
    buffer.bytesWritten(2);
    ASSERT_EQ(buffer.readBuf(&unread), 4u);
    EXPECT_EQ(std::string(unread, 4), "efgh");

    buffer.bytesRead(4);
    EXPECT_EQ(buffer.readBuf(&unread), 0u);
    char* front = nullptr;
    EXPECT_EQ(buffer.writeBuf(&front), 10u);
    EXPECT_EQ(front, space - 6);
}

TEST(ZTKSHBufferTest, CountsBeyondTheBufferAreCut) {
    ZTKSHBuffer buffer(8);
    buffer.bytesWritten(20);
    EXPECT_EQ(buffer.unreadCount(), 8u);
    buffer.bytesRead(20);
    EXPECT_EQ(buffer.unreadCount(), 0u);
    EXPECT_EQ(buffer.freeCount(), 8u);
    EXPECT_EQ(ZTKSHBuffer().freeCount(), ZTKSHBuffer::kDefaultLength);
}

} // namespace
