// Image versions (subsystem 99, version 2) through the diag port of a
// running morbrin: the immediate response, then the delayed table read from
// the SoC information nodes one image at a time.
#include <regex>

#include "phone.h"

using namespace morbrin_test;

namespace {

// The trailing slash matters, because node names are appended to this directly.
const std::string kSoc = "/sys/devices/soc0/";
// Bytes 128 and 99 come back as 80 63 at the head of both responses. Four bytes is the one request
// length that the tests see answered with a table.
const Bytes kRequest{128, 99, 0, 0};

std::string E(const std::string& m) { return "E/ZARNSysDaemon: version_diagpkt: " + m; }

struct Image {
  unsigned index;
  std::string version, variant, crm;
};

// Builds the text that VersionPhone writes as the simulated sysfs, one image block per line.
// Values go in unescaped, so they must hold no quotes or backslashes.
std::string Describe(const std::vector<Image>& images) {
  std::string d;
  for (const auto& im : images)
    d += "image { index: " + std::to_string(im.index) + " version: \"" + im.version + "\" variant: \"" + im.variant +
         "\" crm_version: \"" + im.crm + "\" }\n";
  return d;
}

// Prepares the device completely before Start: four empty nodes, then the removals, then the fault
// and image description. The destructor runs before the Phone base is torn down, so the leak check
// covers each test, even one that an ASSERT leaves early.
struct VersionPhone : Phone {
  explicit VersionPhone(const std::string& sysfs, const std::vector<std::string>& missing = {},
                        const std::string& diag = "")
      : Phone(Options{"normal", kGood, diag}) {
    for (const char* n : {"select_image", "image_version", "image_variant", "image_crm_version"})
      dev.Write(kSoc + n, "");
    for (const auto& m : missing) dev.Remove(kSoc + m);
    dev.Write("/sim/sysfs.textproto", sysfs);
    Start();
    Ready();
  }
  ~VersionPhone() { ExpectNoLeak(); }
};

// Low byte first: 34 12 reads as 0x1234. Offsets are unchecked, so the caller must know that off +
// 1 lies inside the buffer.
uint16_t U16(const Bytes& b, size_t off) { return static_cast<uint16_t>(b[off] | b[off + 1] << 8); }

// Bytes 0-7 and 10-11 of the immediate response; its id is the library's.
void ExpectImmediate(const Bytes& now) {
  ASSERT_EQ(now.size(), 12u);
  EXPECT_EQ(Hex(Bytes(now.begin(), now.begin() + 8)), "8063000000000000");
  // The id differs between runs, so only its being nonzero is checked here. The table test then
  // expects the same id in the delayed response.
  EXPECT_NE(U16(now, 8), 0);
  EXPECT_EQ(U16(now, 10), 0);
}

// Text longer than room is cut, and shorter text leaves the bytes after it as they were, which is
// zero in a fresh buffer.
void Put(Bytes* b, size_t off, const std::string& text, size_t room) {
  for (size_t i = 0; i < text.size() && i < room; ++i) (*b)[off + i] = static_cast<uint8_t>(text[i]);
}

TEST(ImageVersion, ImmediateThenDelayedTable) {
  std::vector<Image> images = {
      {0, "BOOT.XF.4.1-00343", "PALDUIN", "ZARN.BOOT.4.1"},
      {3, "MPSS.HI.2.0", "PALDUIN.gen.prodQ", "ZARN.MPSS.2.0.c3-00155"},
      // Longer than their fields: cut to the field less its NUL (the CRM
      // field has room for all 32 bytes read).
      {31, std::string(80, 'V'), std::string(25, 'W'), std::string(40, 'C')},
  };
  VersionPhone p(Describe(images));
  auto frames = p.Ask(kRequest);
  ASSERT_EQ(Kinds(frames), "RDF");
  ExpectImmediate(frames[0].payload);
  uint16_t id = U16(frames[0].payload, 8);

  // 4111 is 14 header bytes, 32 records of 128 bytes and one final zero byte.
  Bytes expected(4111, 0);
  // The list of chars keeps the embedded zeros that a plain string literal would lose. Bytes 8 and
  // 9 repeat the immediate id, and 01 10 reads as 0x1001 = 4097, the number of bytes after the
  // header.
  Put(&expected, 0, {char(128), 99, 0, 0, 0, 0, 0, 0, char(id & 0xFF), char(id >> 8), 1, 0, 0x01, 0x10}, 14);
  for (const auto& im : images) {
    // Records sit at their image index, so image 3 starts at 14 + 384 = 398. Within a record the
    // version takes 74 bytes and a NUL, the variant starts at 75 with 19 and a NUL, and the CRM
    // text starts at 95. Images that are not described stay all zero.
    size_t at = 14 + 128 * im.index;
    Put(&expected, at, im.version, 74);
    Put(&expected, at + 75, im.variant, 19);
    Put(&expected, at + 95, im.crm, 32);
  }
  EXPECT_EQ(Hex(frames[1].payload), Hex(expected));

  // Every index from 0 to 31 must be selected once and in ascending order, including the 29 that
  // have no description.
  std::vector<std::string> selects;
  for (unsigned i = 0; i < 32; ++i) selects.push_back("write " + kSoc + "select_image " + std::to_string(i));
  EXPECT_EQ(p.dev.JournalOf("sysfs"), selects);
  EXPECT_EQ(p.Log().size(), 1u) << "nothing logged beyond the start";
}

TEST(ImageVersion, WrongLengthGetsOnlyTheImmediateResponse) {
  VersionPhone p(Describe({{0, "BOOT", "X", "Y"}}));
  for (Bytes req : {Bytes{128, 99, 0, 0, 0}, Bytes{128, 99, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}}) {
    auto frames = p.Ask(req);
    ASSERT_EQ(Kinds(frames), "RF");
    ExpectImmediate(frames[0].payload);
    // The pointer printed here is not null: the buffer was obtained and the length alone caused
    // the refusal. Its address varies, hence the pattern.
    std::regex line("E/ZARNSysDaemon: version_diagpkt: diagpkt allocation failed:0x[0-9a-f]+ or wrong pkt_len:" +
                    std::to_string(req.size()));
    EXPECT_TRUE(std::regex_match(p.Log().back(), line)) << p.Log().back();
  }
  // The length is refused before any node is touched.
  EXPECT_TRUE(p.dev.JournalOf("sysfs").empty());
}

TEST(ImageVersion, ResponsesThatCannotBeAllocated) {
  {
    // 4111 is the length of the delayed table, so the immediate response still goes out. The
    // message is the one used for a wrong length, here with a null pointer and the correct length
    // 4.
    VersionPhone p("", {}, "alloc_fail_length: 4111\n");
    auto frames = p.Ask(kRequest);
    ASSERT_EQ(Kinds(frames), "RF");
    ExpectImmediate(frames[0].payload);
    EXPECT_EQ(p.Log().back(), E("diagpkt allocation failed:(nil) or wrong pkt_len:4"));
  }
  {
    // 12 is the length of the immediate response. Without it neither response is sent.
    VersionPhone p("", {}, "alloc_fail_length: 12\n");
    EXPECT_EQ(Kinds(p.Ask(kRequest)), "F");
    EXPECT_EQ(p.Log().back(), E("could not allocate memory for response"));
  }
}

struct NodeCase {
  const char* name;
  std::vector<std::string> missing;
  // Fault text handed to VersionPhone as the whole sysfs description. The log lines below leave
  // out the common prefix and the closing line, which the test body adds.
  std::string faults;
  std::vector<std::string> log;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NodeCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class ImageNodes : public ::testing::TestWithParam<NodeCase> {};

// Any node failure ends the table: the host has only the immediate response.
TEST_P(ImageNodes, FailureWithholdsTheDelayedResponse) {
  const NodeCase& c = GetParam();
  VersionPhone p(c.faults, c.missing);
  auto frames = p.Ask(kRequest);
  ASSERT_EQ(Kinds(frames), "RF");
  ExpectImmediate(frames[0].payload);
  // Skips the start line. Comparing whole vectors makes an extra or reordered message fail as
  // well.
  auto log = p.LogSince(1);
  std::vector<std::string> expected;
  for (const auto& l : c.log) expected.push_back(E(l));
  expected.push_back(E("could not get image version info"));
  EXPECT_EQ(log, expected);
}

// Error 22 is EINVAL on Linux, which gives the "Invalid argument" in the expected messages.
std::string Fault(const std::string& node, const char* op) {
  return "fault { path: \"" + kSoc + node + "\" op: " + op + " error: 22 }\n";
}

// Each case breaks one node, and all fail at image 0, hence the 0 in the messages. A missing node
// or failed read logs a specific line and a general one, while a refused select write logs just
// one. Case names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    ImageVersion, ImageNodes,
    ::testing::Values(
        NodeCase{"NoSelectNode",
                 {"select_image"},
                 "",
                 {"could not open select image file: No such file or directory", "could not open image files 0"}},
        NodeCase{"NoVersionNode",
                 {"image_version"},
                 "",
                 {"could not open image version file: No such file or directory", "could not open image files 0"}},
        NodeCase{"NoVariantNode",
                 {"image_variant"},
                 "",
                 {"could not open image variant file: No such file or directory", "could not open image files 0"}},
        NodeCase{"NoCrmNode",
                 {"image_crm_version"},
                 "",
                 {"could not open image crm version file: No such file or directory", "could not open image files 0"}},
        NodeCase{"SelectRefused",
                 {},
                 Fault("select_image", "WRITE"),
                 {"Unable to write 0 in select image file: Invalid argument"}},
        NodeCase{"VersionUnreadable",
                 {},
                 Fault("image_version", "READ"),
                 {"Unable to read image version file: Invalid argument", "Unable to read image file 0"}},
        NodeCase{"VariantUnreadable",
                 {},
                 Fault("image_variant", "READ"),
                 {"Unable to read image variant file: Invalid argument", "Unable to read image file 0"}},
        NodeCase{"CrmUnreadable",
                 {},
                 Fault("image_crm_version", "READ"),
                 {"Unable to read image crm version file: Invalid argument", "Unable to read image file 0"}}),
    [](const ::testing::TestParamInfo<NodeCase>& i) { return std::string(i.param.name); });

}  // namespace
