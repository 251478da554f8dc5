// The calibrator framework in-process against the simulated hub: the event
// walk, reconnects, the sensor lookup and the sample printout.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "calibrator.h"
#include "codes.h"
#include "hub_fixture.h"
#include "testkit/device.h"

using namespace tarevo_test;

namespace {

// Collects until `target` samples (0: never ends by count) and counts the
// events it was handed.
class ProbeCalibrator : public Calibrator {
 public:
  ProbeCalibrator(yol::Connection* connection, size_t target)
      : Calibrator(connection, "Usage: probe\n", "Options:\n"), target_(target) {}

  int Run(const Arguments&) override { return 0; }

  // Returning true ends the collection. The base method runs first because it stores the sample,
  // and the size test must include the event just delivered.
  bool OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp, const sns_std_sensor_event& event) override {
    ++calls;
    Calibrator::OnSensorEvent(uid, timestamp, event);
    return target_ > 0 && samples[uid].size() >= target_;
  }

  // Stores a sample directly, so printing can be tested without a hub stream.
  void Add(const yol::SensorUid& uid, double time, SampleData data) { samples[uid].push_back({time, data}); }

  using Calibrator::quiet;
  using Calibrator::samples;
  int calls = 0;  // written under mutex, read after the collection

 private:
  // Samples wanted from a single sensor, as the size is taken for the UID of the current event.
  size_t target_;
};

const yol::SensorUid kProbe(0x5, 0xbeef);

// The tests call the calibrator directly instead of running the program. Each one describes a hub,
// connects, collects and checks the return code, the stored samples and the captured log.
class Framework : public ::testing::Test {
 protected:
  // The log level is shared by the whole process and some tests raise it to debug, so it is put
  // back for the tests that compare output exactly.
  void TearDown() override { yol::setLogLevel(yol::LOG_INFO); }

  // Starts the hub with the description and connects.
  void Connect(const std::string& hub) {
    dev.Write("/sim/hub.textproto", hub);
    ASSERT_EQ(yol::Connection::Create(&connection), 0);
  }
  // The outer list holds envelopes, and the samples of one inner list arrive together in the same
  // envelope.
  std::string Probe(const std::vector<std::vector<ScriptSample>>& envelopes, const std::string& extra = "") {
    return SensorEntry(kProbe.low, kProbe.high, "probe", "PROBE_x", 0, envelopes, extra);
  }

  testkit::Device dev;
  // Declared after dev and therefore destroyed before it, so the connection closes while the
  // simulated device still exists.
  std::unique_ptr<yol::Connection> connection;
};

ScriptSample At(float v, double t) { return {{v}, 3, t, ""}; }

TEST_F(Framework, CompletionMidEnvelopeSkipsTheRest) {
  Connect(HubWith(Probe({{At(1, 1.0), At(2, 1.1), At(3, 1.2)}})));
  ProbeCalibrator probe(connection.get(), 2);
  probe.SetSensorInfo(kProbe, "Probe", 10);
  EXPECT_EQ(probe.CollectSamples(std::chrono::seconds(3), false), 0);
  // The third sample shares the envelope with the one that completed the count, but must no longer
  // be handed over.
  EXPECT_EQ(probe.calls, 2);
  ASSERT_EQ(probe.samples[kProbe].size(), 2u);
  EXPECT_FLOAT_EQ(probe.samples[kProbe].back().data[0], 2);
  EXPECT_DOUBLE_EQ(probe.samples[kProbe].front().time, 1.0);
}

TEST_F(Framework, MalformedPayloadEndsTheCollection) {
  // The single byte 0xff announces a further byte that never comes, so the protobuf parser rejects
  // the payload.
  ScriptSample bad{{}, 3, 1.0, "ff"};
  Connect(HubWith(Probe({{bad, At(2, 1.1)}, {At(3, 1.2)}})));
  ProbeCalibrator probe(connection.get(), 5);
  probe.SetSensorInfo(kProbe, "Probe", 10);
  testing::internal::CaptureStdout();
  int rc = probe.CollectSamples(std::chrono::seconds(3), false);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, kErrMalformed);
  // Neither the sample beside the malformed one nor the next envelope is delivered.
  EXPECT_EQ(probe.calls, 0);
  EXPECT_NE(out.find("Received malformed sensor event\n"), std::string::npos) << out;
}

TEST_F(Framework, EventsWithoutSamplesWakeNobody) {
  // The configuration is answered with an error and a config event only.
  std::string replies =
      "  reply { msg_id: 513 event { msg_id: 130 payload_type: \"sns_std_error_event\" payload_text: \"\" }"
      " event { msg_id: 768 payload_type: \"sns_std_sensor_physical_config_event\" payload_text: \"sample_rate: 10\" } }\n";
  Connect(HubWith(Probe({}, replies)));
  ProbeCalibrator probe(connection.get(), 1);
  probe.SetSensorInfo(kProbe, "Probe", 10);
  // The hub does answer, but neither reply is a sample, so the wait must last until its time-out.
  EXPECT_EQ(probe.CollectSamples(std::chrono::seconds(1), false), kErrTimedOut);
  EXPECT_EQ(probe.calls, 0);
  EXPECT_TRUE(probe.samples.empty());
}

TEST_F(Framework, SampleWithoutValuesIsDropped) {
  Connect(HubWith(Probe({{{{}, 3, 1.0, ""}, At(4, 1.1)}})));
  ProbeCalibrator probe(connection.get(), 1);
  probe.SetSensorInfo(kProbe, "Probe", 10);
  yol::setLogLevel(yol::LOG_DEBUG);
  testing::internal::CaptureStdout();
  int rc = probe.CollectSamples(std::chrono::seconds(3), false);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  // The empty sample is dropped before OnSensorEvent is called, so a calibrator may rely on at
  // least one value.
  EXPECT_EQ(probe.calls, 1);
  ASSERT_EQ(probe.samples[kProbe].size(), 1u);
  EXPECT_FLOAT_EQ(probe.samples[kProbe].front().data[0], 4);
  EXPECT_NE(out.find("Dropping sensor event with no values\n"), std::string::npos) << out;
}

// A collection may reconnect three times, and the fourth reconnect ends it with kErrRetries. The
// hub counts delivered events across both collections, so the entry for event 6 falls into the
// second one.
TEST_F(Framework, ThreeRetriesThenExhaustedThenCountingStartsOver) {
  // Reconnects after the 1st to 4th delivered events, and once more in the
  // second collection.
  std::string probe = Probe({{At(1, 0)}}, "  loop: true\n");
  Connect(HubWith(probe,
                  "reconnect_after_event: 1 reconnect_after_event: 2 reconnect_after_event: 3 "
                  "reconnect_after_event: 4 reconnect_after_event: 6"));
  // With target 0 the count never ends the collection, which leaves only the retries or the
  // time-out.
  ProbeCalibrator calibrator(connection.get(), 0);
  calibrator.SetSensorInfo(kProbe, "Probe", 10);
  yol::setLogLevel(yol::LOG_DEBUG);

  testing::internal::CaptureStdout();
  int rc = calibrator.CollectSamples(std::chrono::seconds(10), false);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, kErrRetries);
  size_t pos = 0;
  for (const char* line : {"Retry 1\n", "Retry 2\n", "Retry 3\n", "Exhausted all retries\n", "Retry failed\n"}) {
    size_t at = out.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << " in\n" << out;
    // The next search starts here, so the lines must appear in this order.
    pos = at;
  }
  EXPECT_EQ(out.find("Retry 4"), std::string::npos) << out;
  // Every resend worked: samples kept coming between the reconnects.
  EXPECT_GE(calibrator.samples[kProbe].size(), 4u);

  // The next collection survives its reconnect and runs to its time-out.
  testing::internal::CaptureStdout();
  rc = calibrator.CollectSamples(std::chrono::seconds(1), false);
  fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, kErrTimedOut);
  // Starting at "Retry 1" again shows that the four reconnects before are not carried over.
  EXPECT_NE(out.find("Retry 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Retry failed"), std::string::npos) << out;
  EXPECT_GE(calibrator.samples[kProbe].size(), 2u);
}

TEST_F(Framework, ReconnectAfterTheWakeUpLeavesTheResult) {
  // The completing sample is followed at once by a reconnect whose resend
  // fails: the waiter still sees success.
  Connect(HubWith(Probe({{At(1, 1.0)}}), "reconnect_after_event: 1 send { code: -5 msg_id: 513 nth: 2 }"));
  ProbeCalibrator probe(connection.get(), 1);
  probe.SetSensorInfo(kProbe, "Probe", 10);
  EXPECT_EQ(probe.CollectSamples(std::chrono::seconds(3), false), 0);
  EXPECT_EQ(probe.samples[kProbe].size(), 1u);
}

// The first data type with a sensor of the wanted stream type fixes the package, and the types
// after it must come from the same one. So "accel" on the BMI260 skips the ICM40607 gyro, although
// that gyro is listed first.
TEST_F(Framework, LookupKeepsToOnePackage) {
  std::string sensors =
      SensorEntry(0x10, 0xa, "accel", "BMI260_accel", 0) + SensorEntry(0x11, 0xa, "gyro", "ICM40607 gyro", 0) +
      SensorEntry(0x12, 0xa, "gyro", "BMI260 gyro", 0) + SensorEntry(0x13, 0xa, "mag", "AK0991 mag", 0) +
      SensorEntry(0x14, 0xa, "step", "BMI260 step", 1) + SensorEntry(0x15, 0xa, "evil", "../../x y", 0) +
      SensorEntry(0x16, 0xa, "blank", " lead", 0);
  Connect(HubWith(sensors));
  ProbeCalibrator calibrator(connection.get(), 0);

  struct Case {
    std::vector<std::string> types;
    int rc;
    std::string package;
    // In the "step" and "gyro" case the package comes from the gyro, while the step sensor found
    // before it is kept although its name says BMI260.
    std::vector<std::pair<std::string, uint64_t>> found;  // data type, low half
    std::string logged;
  } cases[] = {
      {{"accel", "gyro"}, 0, "bmi260", {{"accel", 0x10}, {"gyro", 0x12}}, ""},
      {{"accel", "mag"}, kErrNoSensor, "", {}, "Unable to find mag for BMI260\n"},
      {{"accel", "none"}, kErrNoSensor, "", {}, "Unable to find none for BMI260\n"},
      {{"none"}, kErrNoSensor, "", {}, ""},
      // An on-change sensor does not anchor a streaming lookup ...
      {{"step"}, kErrNoSensor, "", {}, ""},
      // ... the next data type anchors instead.
      {{"step", "gyro"}, 0, "icm40607", {{"step", 0x14}, {"gyro", 0x11}}, ""},
      {{"evil"}, kErrInvalid, "", {}, ""},
      // A name that cuts to nothing anchors nothing either.
      {{"blank"}, kErrNoSensor, "", {}, ""},
      {{"blank", "accel"}, 0, "bmi260", {{"blank", 0x16}, {"accel", 0x10}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.types));
    std::map<std::string, yol::SensorUid> suids;
    // A marker value, to show that a failed lookup leaves the caller's package name as it was.
    std::string package = "unset";
    testing::internal::CaptureStdout();
    int rc = calibrator.LookupSuidsByName(c.types, &suids, &package, SNS_STD_SENSOR_STREAM_TYPE_STREAMING);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      EXPECT_EQ(package, c.package);
      ASSERT_EQ(suids.size(), c.found.size());
      for (const auto& [type, low] : c.found) EXPECT_EQ(suids[type].low, low) << type;
    } else {
      EXPECT_EQ(package, "unset");
    }
    // Cases without an expected line do not check the output.
    if (!c.logged.empty()) {
      EXPECT_EQ(out, c.logged);
    }
  }
}

TEST(PackageNames, CutAtBlankElseUnderscore) {
  // A blank takes precedence: "TMD_3725 als" keeps its underscore. Only a name without a blank is
  // cut at the underscore, and one with neither stays whole.
  struct Case {
    std::string name, cut;
  } cases[] = {{"TMD_3725 als", "TMD_3725"}, {"BMI260_accel", "BMI260"}, {"Whole", "Whole"}, {"", ""}};
  for (const Case& c : cases) {
    std::string s = c.name;
    Calibrator::SensorNameToPackageName(&s);
    EXPECT_EQ(s, c.cut) << c.name;
  }
  // A null pointer must be accepted and ignored.
  Calibrator::SensorNameToPackageName(nullptr);
}

TEST_F(Framework, PrintSamplesCountLines) {
  Connect(HubWith(""));
  ProbeCalibrator calibrator(connection.get(), 0);
  // No name is set for the first sensor, so its heading starts with an empty label.
  const yol::SensorUid one(1, 1), two(2, 1);
  calibrator.SetSensorInfo(two, "Ambient Light", 10);
  calibrator.Add(one, 3.25, {1.5f});
  calibrator.Add(two, 1.0, {100.0f, -2.0f});
  // Two samples 0.5 s apart span one interval, so the rate is 1 / 0.5 = 2 Hz. The first sensor has
  // a single sample and no interval, and gets no count line.
  calibrator.Add(two, 1.5, {101.0f, 0.125f});

  testing::internal::CaptureStdout();
  calibrator.PrintSamples();
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n"
            " Samples:\n"
            "3.250000       1.500000\n"
            "Ambient Light Samples:\n"
            "1.000000     100.000000      -2.000000\n"
            "1.500000     101.000000       0.125000\n"
            "(count 2 @ ~2.000 Hz)\n\n");

  calibrator.quiet = true;
  testing::internal::CaptureStdout();
  calibrator.PrintSamples();
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SampleStatistics, MeansAndDeviations) {
  std::list<Sample> list = {{0, {90, 1}}, {0, {100, 3}}, {0, {110, 5}}};
  EXPECT_FLOAT_EQ(sampleFloatMean(list), 100);
  // The divisor is n - 1: (100 + 0 + 100) / 2 = 100, whose root is 10. Dividing by n would give
  // about 8.16.
  EXPECT_FLOAT_EQ(sampleStdev(list, 100.0f), 10);
  SampleData mean = sampleDataMean(list);
  ASSERT_EQ(mean.size(), 2u);
  EXPECT_FLOAT_EQ(mean[1], 3);
  SampleData dev = sampleStdev(list, mean);
  EXPECT_FLOAT_EQ(dev[0], 10);
  EXPECT_FLOAT_EQ(dev[1], 2);

  // Over the common length only.
  SampleData diff = SampleData{5, 6, 7} - SampleData{1, 1};
  // The third value has no partner and passes through unchanged.
  EXPECT_EQ(diff.values(), (std::vector<float>{4, 5, 7}));
  SampleData empty;
  // An empty left side first grows to the length of the right with zeros, so the products are 0.
  empty *= SampleData{3, 4};
  EXPECT_EQ(empty.values(), (std::vector<float>{0, 0}));
  // Each value is a blank followed by a field of the given width. A precision of 0 selects six
  // decimals, not none.
  EXPECT_EQ(SampleData({1.5f}).format(8, 0), " 1.500000");
  EXPECT_EQ(SampleData({1.5f, 2}).format(6, 2), "   1.50   2.00");
}

}  // namespace
