#pragma once
// drennic end to end on a fresh simulated phone: running the program,
// changing its DSP description, reading the journal and the Android log.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testkit/device.h"
#include "testkit/journal.h"
#include "testkit/run.h"

class Drennic : public ::testing::Test {
 protected:
  Drennic() : dev_(true), base_(dev_.Read("/sim/dsp.textproto")) {}

  // The default phone's DSP description with extra lines; a "name: value"
  // line replaces the default phone's own setting of that name.
  void Dsp(const std::string& extra) {
    std::string out;
    size_t start = 0;
    while (start < base_.size()) {
      size_t end = base_.find('\n', start);
      if (end == std::string::npos) end = base_.size();
      std::string line = base_.substr(start, end - start);
      size_t colon = line.find(':');
      bool replaced = colon != std::string::npos && line.find('{') == std::string::npos &&
                      extra.find(line.substr(0, colon + 1)) != std::string::npos;
      if (!replaced) out += line + "\n";
      start = end + 1;
    }
    dev_.Write("/sim/dsp.textproto", out + extra + "\n");
  }

  testkit::Result Run(const std::vector<std::string>& args, bool reduced = false) {
    testkit::RunOptions o;
    o.timeout_s = 120;
    if (reduced) o.extra_env.push_back(std::string("LD_LIBRARY_PATH=") + KOLBRIX_REDUCED_DIR);
    return testkit::Run("drennic", args, o);
  }

  std::vector<std::string> Journal() { return dev_.JournalOf("kolbrix"); }
  size_t Count(const std::string& needle) { return testkit::CountContaining(Journal(), needle); }
  // Check-failure lines with the line number taken out.
  std::vector<std::string> Logcat() {
    std::vector<std::string> out;
    std::string all = dev_.Read("/sim/logcat");
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      out.push_back(std::regex_replace(all.substr(start, end - start), std::regex(":[0-9]+::"), ":N::"));
      start = end + 1;
    }
    return out;
  }

  testkit::Device dev_;
  std::string base_;
};

inline bool Has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }
