#include "platform/posix/unique_fd.h"
#include "platform/posix/write_all.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace tavrel {
namespace {

// A reader gets its whole buffer however the writer splits it, and learns when the input ends
// before the buffer is full.
TEST(ReadExactly, FillsTheBufferAcrossPartialWritesAndFailsAtAnEarlyEnd) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reading(ends[0]);
    UniqueFd writing(ends[1]);
    std::thread writer([&] {
        for (const char* piece : {"ab", "cdef", "g", "hij"}) {
            ASSERT_TRUE(writeAll(writing.get(), std::string_view(piece)));
        }
        writing.reset();
    });
    char buffer[7];
    EXPECT_TRUE(readExactly(reading.get(), buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer, sizeof buffer), "abcdefg");
    EXPECT_FALSE(readExactly(reading.get(), buffer, sizeof buffer)) << "three bytes were left";
    writer.join();
}

} // namespace
} // namespace tavrel
