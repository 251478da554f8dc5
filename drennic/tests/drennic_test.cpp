#include <gtest/gtest.h>
TEST(S, P) {}
