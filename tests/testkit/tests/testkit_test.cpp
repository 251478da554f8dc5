// The test kit's own helpers: journal questions and waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testkit/journal.h"
#include "testkit/wait.h"

namespace {

const std::vector<std::string> kLines = {"hub: open a", "hub: write x", "hub: open b", "hub: close"};

TEST(Journal, CountContaining) {
  EXPECT_EQ(testkit::CountContaining(kLines, "open"), 2u);
  EXPECT_EQ(testkit::CountContaining(kLines, "hub: "), 4u);
  EXPECT_EQ(testkit::CountContaining(kLines, "reset"), 0u);
  // With no lines the count is 0 even for the empty needle, which any line would contain.
  EXPECT_EQ(testkit::CountContaining({}, ""), 0u);
}

// Matches move forward through kLines: "open", "open", "close" take the lines at 0, 2 and 3. A
// third "open" starts looking at 3, finds only "close" and is reported missing.
TEST(Journal, ContainsInOrder) {
  struct Case {
    std::vector<std::string> needles;
    bool in_order;
    std::string missing;
  } cases[] = {
      {{}, true, ""},
      {{"open a", "close"}, true, ""},
      {{"open", "open", "close"}, true, ""},
      {{"open", "open", "open"}, false, "open"},  // one line serves one needle
      {{"close", "open"}, false, "open"},
      {{"write", "nothing"}, false, "nothing"},
  };
  for (const Case& c : cases) {
    // A value no case expects, so a failing search that leaves it untouched is noticed.
    std::string missing = "unset";
    EXPECT_EQ(testkit::ContainsInOrder(kLines, c.needles, &missing), c.in_order) << ::testing::PrintToString(c.needles);
    if (!c.in_order) {
      EXPECT_EQ(missing, c.missing);
    }
  }
}

TEST(Wait, EventuallySeesALaterChangeAndGivesUpAtTheLimit) {
  std::atomic<bool> set{false};
  // The change may come before or after the first poll; the expectation holds both ways.
  std::thread setter([&] { set = true; });
  EXPECT_TRUE(testkit::Eventually([&] { return set.load(); }));
  // A thread must be joined before its object is destroyed, or the process terminates.
  setter.join();
  EXPECT_FALSE(testkit::Eventually([] { return false; }, std::chrono::milliseconds(20)));
}

}  // namespace
