/*
 * Checks path mapping and the simulation's file helpers on real files under the root that
 * testkit::Device provides. Two of the tests fork, because removing stale temporaries depends on a
 * pid that has really ended, and whole journal lines matter only when several processes append at
 * once.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/empty.pb.h>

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

TEST(DevRoot, AtomicWriteRemovesTemporariesOfWritersThatAreGone) {
  testkit::Device dev;
  // A writer killed before its rename: its pid no longer runs.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // The child must be reaped first: a zombie still answers kill(pid, 0), and its temporary would
  // be taken for that of a live writer.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = "/data/reg/g.tmp." + std::to_string(child);
  // The parent of the test process stands in for a writer that is still running.
  const std::string live = "/data/reg/h.tmp." + std::to_string(getppid());
  // "x1" is not a number, so the cleanup must not take this file for a temporary.
  const std::string other = "/data/reg/notes.tmp.x1";
  for (const auto& f : {dead, live, other}) dev.Write(f, "partial");
  ASSERT_TRUE(devroot::sim::AtomicWriteFile(devroot::Path("/data/reg/g"), "whole"));
  EXPECT_FALSE(dev.Exists(dead));
  EXPECT_TRUE(dev.Exists(live));  // its writer may still rename it
  EXPECT_TRUE(dev.Exists(other));
  EXPECT_EQ(dev.Read("/data/reg/g"), "whole");
}

TEST(DevRoot, StateFilesTellMissingFromUnreadable) {
  testkit::Device dev;
  google::protobuf::Empty msg;
  std::string error;
  EXPECT_EQ(devroot::sim::LoadStateFile("/sim/s.textproto", &msg, &error), devroot::sim::StateFile::kMissing);
  // An empty file is valid text format for a message without fields, so it counts as loaded, not
  // as missing.
  dev.Write("/sim/s.textproto", "");
  EXPECT_EQ(devroot::sim::LoadStateFile("/sim/s.textproto", &msg, &error), devroot::sim::StateFile::kLoaded);
  // Empty declares no fields, so naming one makes the parse fail.
  dev.Write("/sim/s.textproto", "no_such_field: 1");
  EXPECT_EQ(devroot::sim::LoadStateFile("/sim/s.textproto", &msg, &error), devroot::sim::StateFile::kUnreadable);
  EXPECT_NE(error.find("no_such_field"), std::string::npos) << error;
}

TEST(DevRoot, JournalLinesFromSeveralProcessesStayWhole) {
  testkit::Device dev;
  const int kProcs = 4, kLines = 200;
  for (int p = 0; p < kProcs; ++p) {
    if (fork() == 0) {
      for (int i = 0; i < kLines; ++i) devroot::sim::Journal("t", std::string(100, 'a' + p));
      // _exit keeps the child from running the rest of the tests and the exit handlers it
      // inherited.
      _exit(0);
    }
  }
  for (int p = 0; p < kProcs; ++p) wait(nullptr);
  auto lines = dev.JournalLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs * kLines));
  for (auto& l : lines) {
    // "t: " takes 3 characters and the text 100, so a whole line has 103.
    ASSERT_EQ(l.size(), 103u);
    // Each child writes a letter of its own, so a second letter after the prefix would mean that
    // two lines were mixed.
    EXPECT_EQ(l.find_first_not_of(l[3], 3), std::string::npos);
  }
}
