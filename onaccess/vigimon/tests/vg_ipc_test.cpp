#include <gtest/gtest.h>
TEST(VgIpc, Placeholder) {}
