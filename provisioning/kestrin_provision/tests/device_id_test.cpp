// Device identity: the table row, the property checks and the modem's numbers.
#include <gtest/gtest.h>

#include "device_id.h"
#include "fixture.h"

namespace kptest {
namespace {

// Checks how the device identity is put together and when it is refused. Most cases run the
// program with --state, set system properties or a scripted modem first, and look for the identity
// dump built here or for the exact error. The properties are compared with the row of the chosen
// type before the modem is asked for its numbers, so a property error leaves the modem untouched.
// The last test calls the library functions directly in the test process.
std::string DumpText(const std::string& serial, const std::string& imei, const std::string& meid) {
  return "Device ID {\n  Brand: brenmoor\n  Device: palduin\n  Product: palduin\n  Serial: " + serial +
         "\n  Manufacturer: Brenmoor\n  Model: Velmo Alvesk\n  IMEI: " + imei + "\n  MEID: " + meid + "\n}\n";
}

// The first mismatch ends the check, and the program's own order decides which that is: the second
// case sets a wrong model and then a wrong brand, yet only the brand is reported. A product name
// of "factory" is an ordinary mismatch, while "factory_board7" turns the comparison off and lets
// the other wrong values through.
TEST(DeviceId, PropertiesMustMatchTheRowUnlessFactoryImage) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> props;
    std::string error;  // "" when the identity is accepted
  } cases[] = {
      {{{"ro.product.brand", "Brenmoor"}},
       "Factory image property: ro.product.brand has value: Brenmoor expected: brenmoor\n"},
      {{{"ro.product.model", "Velmo Alvesk "}, {"ro.product.brand", "x"}},
       "Factory image property: ro.product.brand has value: x expected: brenmoor\n"},
      {{{"ro.product.model", "Velmo"}},
       "Factory image property: ro.product.model has value: Velmo expected: Velmo Alvesk\n"},
      {{{"ro.product.manufacturer", ""}},
       "Factory image property: ro.product.manufacturer has value:  expected: Brenmoor\n"},
      {{{"ro.product.name", "factory"}},
       "Factory image property: ro.product.name has value: factory expected: palduin\n"},
      {{{"ro.product.name", "factory_board7"}, {"ro.product.brand", "other"}, {"ro.product.model", "M"}}, ""},
  };
  for (const auto& c : cases) {
    Phone p;
    for (const auto& kv : c.props) p.SetProperty(kv.first, kv.second);
    SCOPED_TRACE(c.error);
    auto r = p.Run({"--state", "--type", "palduin"});
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      // Even for a factory image the dump shows the values of the table row. The last case sets
      // the brand to "other" and the model to "M", but "brenmoor" and "Velmo Alvesk" are still
      // expected.
      EXPECT_NE(r.err.find(DumpText("SER123", "358240051111110", "A0000012345678")), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      // The error text is compared in full, so no identity dump may be printed once a property has
      // been refused.
      EXPECT_EQ(r.err, c.error + "Failed gathering device IDs\n");
      EXPECT_EQ(r.out, " == Kestrin PSK set: NO==\nCurrent count of supported device IDs: 16\n" +
                           Banner("Dump AVB state", false));
      EXPECT_TRUE(p.dev.JournalOf("zpi").empty());  // the modem is asked last
    }
  }
}

// With --type given twice the later value replaces the earlier one. The phone is a palduin, so the
// run can only fail on the device property if quintaro is the row being compared.
TEST(DeviceId, LastTypeGivenIsTheOneChecked) {
  Phone p;
  auto r = p.Run({"--type", "palduin", "--state", "--type", "quintaro"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Factory image property: ro.product.device has value: palduin expected: quintaro\n"),
            std::string::npos)
      << r.err;
}

TEST(DeviceId, ModemNumbersAndFailures) {
  std::string record(368, '\0');
  // Both numbers lie in this run of sevens. From offset 43 to the end of the 368 bytes there are
  // 325 characters, the expected IMEI, and the expected MEID of 291 characters starts at 368 - 291
  // = 77. With no zero byte after either start, only the record's length can end them.
  record.replace(43, 325, std::string(325, '7'));  // no terminator up to the end of the record
  std::string escaped;
  // Zero bytes are written as a three-digit octal escape so that they survive in the modem script.
  // Using all three digits matters, because the '7' that follows the last one would otherwise be
  // read as part of the escape.
  for (char ch : record) escaped += ch ? std::string(1, ch) : std::string("\\000");
  struct Case {
    std::string modem;
    std::string imei, meid;
    std::string error;  // "" on success
  } cases[] = {
      {"service { name: \"dms\" id: 2 instance: 0 }\nmeid: \"A0000012345678\"\n", "", "A0000012345678", ""},
      {"service { name: \"dms\" id: 2 instance: 0 }\nresponse { service_id: 2 msg_id: 0x25 record: \"" + escaped +
           "\" }\n",
       std::string(325, '7'), std::string(291, '7'), ""},
      {"service { name: \"uim\" id: 11 instance: 0 }\n", "", "", "ZPI service object NULL\n"},
      {"service { name: \"dms\" id: 2 instance: 0 }\nfault { call: INIT result: -3 }\n", "", "",
       "zpi_client_init_instance error-3\n"},
      {"service { name: \"dms\" id: 2 instance: 0 }\nfault { call: SEND_SYNC msg_id: 0x25 result: -4 }\n", "", "",
       "zpi_client_send_msg_sync error-4\n"},
  };
  for (const auto& c : cases) {
    Phone p;
    p.SetModem(c.modem);
    // The escaped record alone is 43 * 4 + 325 = 497 characters long, so the trace shows only the
    // start of the script.
    SCOPED_TRACE(c.modem.substr(0, 120));
    auto r = p.Run({"--state", "--type", "palduin"});
    // An empty number is not an error: the first case provides only a MEID, and the run succeeds
    // with an empty IMEI in the dump.
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      // A text without terminator ends at the end of the record, never past it.
      EXPECT_NE(r.err.find(DumpText("SER123", c.imei, c.meid)), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.error + "Failed gathering device IDs\n");
    }
    auto zpi = p.dev.JournalOf("zpi");
    bool created = !zpi.empty() && zpi[0].find("result=0") != std::string::npos;
    // The client must be released exactly when it was created. After a failed send the release has
    // to be the last entry, and after a failed creation there must be none.
    EXPECT_EQ(!zpi.empty() && zpi.back() == "release dms", created) << c.error;
  }
}

TEST(DeviceId, UnknownTypeAndFactoryTarget) {
  Phone p;
  kestrin_provision::DeviceId id;
  // The stale value shows that the result is cleared even when the type is unknown, so a caller
  // never sees an identity left from an earlier use.
  id.brand = "stale";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(kestrin_provision::GetDeviceId("nope", &id));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No expected device IDs for device type\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Current count of supported device IDs: 16\n");
  EXPECT_EQ(id.brand, "");

  // The name must begin with "factory_" in lower case, underscore included. Nothing has to follow
  // it, so "factory_" alone counts while "factory" does not.
  for (auto name_and_factory : std::vector<std::pair<std::string, bool>>{
           {"factory_x", true}, {"factory_", true}, {"factory", false}, {"Factory_x", false}, {"", false}}) {
    p.SetProperty("ro.product.name", name_and_factory.first);
    EXPECT_EQ(kestrin_provision::IsFactoryTarget(), name_and_factory.second) << name_and_factory.first;
  }
}

}  // namespace
}  // namespace kptest
