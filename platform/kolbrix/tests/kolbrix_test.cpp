#include <gtest/gtest.h>
TEST(Kolbrix, Placeholder) {}
