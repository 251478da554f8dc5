#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "testkit/device.h"

TEST(DevRoot, PathsResolveUnderTheRoot) {
  testkit::Device dev;
  EXPECT_EQ(devroot::Root(), dev.root());
  EXPECT_EQ(devroot::Path("/data/x"), dev.root() + "/data/x");
  EXPECT_EQ(devroot::Path("relative"), "relative");
}

TEST(DevRoot, AtomicWriteReplacesWholeFile) {
  testkit::Device dev;
  std::string p = devroot::Path("/sim/state/a/b.txt");
  ASSERT_TRUE(devroot::sim::AtomicWriteFile(p, "first"));
  ASSERT_TRUE(devroot::sim::AtomicWriteFile(p, "second"));
  std::string got;
  ASSERT_TRUE(devroot::sim::ReadFile(p, &got));
  EXPECT_EQ(got, "second");
}

TEST(DevRoot, JournalLinesFromSeveralProcessesStayWhole) {
  testkit::Device dev;
  const int kProcs = 4, kLines = 200;
  for (int p = 0; p < kProcs; ++p) {
    if (fork() == 0) {
      for (int i = 0; i < kLines; ++i) devroot::sim::Journal("t", std::string(100, 'a' + p));
      _exit(0);
    }
  }
  for (int p = 0; p < kProcs; ++p) wait(nullptr);
  auto lines = dev.JournalLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs * kLines));
  for (auto& l : lines) {
    ASSERT_EQ(l.size(), 103u);
    EXPECT_EQ(l.find_first_not_of(l[3], 3), std::string::npos);
  }
}
