#include <gtest/gtest.h>

#include "core/buffer.h"

namespace spot {
namespace {

TEST(Buffer, NewDoubleBufferIsZeroFilledColumnMajor) {
    auto b = new_double_buffer(2, 3, 1);
    ASSERT_EQ(b->size(), 6u);
    for (std::size_t i = 0; i < b->size(); ++i) EXPECT_EQ(b->data[i], 0.0);
    b->at(1, 2, 0) = 7.0;
    EXPECT_EQ(b->data[5], 7.0);
}

}  // namespace
}  // namespace spot
