/*
 * Checks the property store and the log through their public calls, with a testkit::Device
 * constructed first in each test. The property tests cover defaults and refusals, writers in
 * separate processes, and a wait ended by another thread. The log test compares the whole file.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "android-base/properties.h"
#include "android/log.h"
#include "cutils/properties.h"
#include "testkit/device.h"

TEST(Properties, GetSetAndDefaults) {
  testkit::Device dev;
  char buf[PROPERTY_VALUE_MAX];
  EXPECT_EQ(property_get("ro.product.brand", buf, "none"), 4);
  EXPECT_STREQ(buf, "none");
  ASSERT_EQ(property_set("ro.product.brand", "brand1"), 0);
  EXPECT_EQ(property_get("ro.product.brand", buf, "none"), 6);
  EXPECT_STREQ(buf, "brand1");
  EXPECT_EQ(android::base::GetProperty("ro.product.brand", "x"), "brand1");
  EXPECT_EQ(android::base::GetProperty("unset", "x"), "x");
  // Values that cannot be stored are refused, never truncated silently.
  EXPECT_EQ(property_set("k", std::string(PROPERTY_VALUE_MAX, 'v').c_str()), -1);
  EXPECT_EQ(property_set("bad=key", "v"), -1);
  EXPECT_EQ(property_set("k", "a\nb"), -1);
}

TEST(Properties, ConcurrentWritersFromSeveralProcessesLoseNothing) {
  testkit::Device dev;
  const int kProcs = 4, kEach = 25;
  for (int p = 0; p < kProcs; ++p)
    if (fork() == 0) {
      // Keys run from p0.0 to p3.24, 100 in all, so any update lost between processes shows up as
      // a missing key.
      for (int i = 0; i < kEach; ++i) property_set(("p" + std::to_string(p) + "." + std::to_string(i)).c_str(), "1");
      // Skips destructors and exit handlers, so the child neither tears down dev nor goes on to
      // run the remaining tests.
      _exit(0);
    }
  for (int p = 0; p < kProcs; ++p) wait(nullptr);
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(android::base::GetProperty("p" + std::to_string(p) + "." + std::to_string(i), ""), "1");
}

TEST(Properties, WaitForProperty) {
  testkit::Device dev;
  using namespace std::chrono_literals;
  EXPECT_FALSE(android::base::WaitForProperty("svc", "running", 30ms));
  std::thread t([] {
    std::this_thread::sleep_for(20ms);
    android::base::SetProperty("svc", "running");
  });
  // The 5 s is only an upper bound; the wait ends at the first poll after the thread's write.
  EXPECT_TRUE(android::base::WaitForProperty("svc", "running", 5s));
  t.join();
}

TEST(AndroidLog, AppendsOneLinePerCall) {
  testkit::Device dev;
  __android_log_print(ANDROID_LOG_ERROR, "tag", "value %d\n", 7);
  __android_log_print(ANDROID_LOG_INFO, "other", "%s", "text");
  // The newline ending the first message is stripped, so no blank line follows it.
  EXPECT_EQ(dev.Read("/sim/logcat"), "E/tag: value 7\nI/other: text\n");
}
