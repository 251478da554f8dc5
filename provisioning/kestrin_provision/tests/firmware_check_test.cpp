// Firmware currency check: image loading and header search, the chip's
// slot and flavour, the version comparison and the fallback image path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "firmware_check.h"
#include "fixture.h"
#include "zyb/kestrind_proxy_client.h"
#include "zyb/status.h"

namespace kptest {
namespace {

namespace zs = zyb::sim;
// Checks how the program decides whether the chip runs the firmware shipped with the phone. The
// image tests call the loader directly and inspect the size, the header positions and the messages
// it leaves. The check tests set up a chip and an image file, run the program and see whether it
// moves on to the locks or stops with a version report. An image newer than the active slot stops
// the run, but only if both carry the same flavour. When no usable image is at the first path, a
// second one chosen by the chip's flavour is tried.
constexpr uint32_t kNone = 0xFFFF;
using kestrin_provision::read_image_from_file;

// The closing slash lets a file name be added directly.
constexpr char kFerromontDir[] = "/vendor/firmware/ferromont/";

// Passed the check: the driver went on to the locks.
bool Passed(const testkit::Result& r) { return r.out.find("Reset AVB locks...\n") != std::string::npos; }

// Sizes one byte either side of the accepted ones are refused, as is an empty file. The accepted
// files hold nothing but 0xff bytes, so loading succeeds on size alone and missing headers only
// produce messages.
TEST(FirmwareImage, KindFollowsTheExactSize) {
  Phone p;
  struct Case {
    uint32_t size;
    bool ok;
  } cases[] = {{524287, false}, {524288, true}, {524289, false}, {1048575, false}, {1048576, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    p.dev.Write("/data/img", std::string(c.size, '\xff'));
    testing::internal::CaptureStderr();
    auto loaded = read_image_from_file("/data/img");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded.second, c.ok);
    if (!c.ok) {
      EXPECT_EQ(err, "The firmware image must be exactly 524288 or 1048576bytes\n");
      EXPECT_TRUE(loaded.first.empty());
      continue;
    }
    EXPECT_EQ(loaded.first.size(), c.size);
    EXPECT_EQ(err, "Can't find RW_A header\nCan't find RW_B header\n");
    // The loader keeps a record of the last image it accepted, with its size and header offsets.
    // It has to be read after a successful load and before the next one replaces it.
    ASSERT_NE(kestrin_provision::LoadedImageKind(), nullptr);
    EXPECT_EQ(kestrin_provision::LoadedImageKind()->size, c.size);
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_image_from_file("/data/missing").second);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open file /data/missing\n");
}

// The candidate offsets used here are multiples of 0x4000. In a 0x80000-byte image RW_A is found
// from 0x4000 up to 0x3C000 and RW_B as late as 0x7C000, while a header at exactly half, 0x40000,
// is not found. The remaining cases change one header word at a time, to show which values still
// make a valid header.
TEST(FirmwareImage, HeaderSearchAndGeometryBoundaries) {
  Phone p;
  struct Case {
    const char* what;
    uint32_t size;
    uint32_t at;    // where the RW_A (or RW_B) header is put
    bool rw_b;      // put it in the second half
    uint32_t word;  // header word changed after building (kNone: none)
    int64_t delta;  // added to that word
    uint32_t magic;
    bool found;
  } cases[] = {
      {"first candidate", zs::kKestrinImageSize, 0x4000, false, kNone, 0, 0xFFFFFFFE, true},
      {"last candidate below half", zs::kKestrinImageSize, 0x3C000, false, kNone, 0, 0xFFFFFFFE, true},
      {"ferromont last RW_A candidate", zs::kFerromontImageSize, 0x7C000, false, kNone, 0, 0xFFFFFFFD, true},
      {"at half is never searched", zs::kKestrinImageSize, 0x40000, true, kNone, 0, 0xFFFFFFFE, false},
      {"last RW_B candidate", zs::kKestrinImageSize, 0x7C000, true, kNone, 0, 0xFFFFFFFD, true},
      {"ferromont RW_B", zs::kFerromontImageSize, 0x84000, true, kNone, 0, 0xFFFFFFFE, true},
      {"unknown magic", zs::kKestrinImageSize, 0x4000, false, zs::kWordMagic, -2, 0xFFFFFFFE, false},
      {"length up to the end", zs::kKestrinImageSize, 0x4000, false, zs::kWordLength, 0, 0xFFFFFFFE, true},
      {"length past the end", zs::kKestrinImageSize, 0x4000, false, zs::kWordLength, 1, 0xFFFFFFFE, false},
      {"start one off", zs::kKestrinImageSize, 0x4000, false, zs::kWordStart, 1, 0xFFFFFFFE, false},
      {"start for the other base", zs::kKestrinImageSize, 0x4000, false, zs::kWordStart, 0x40000, 0xFFFFFFFE, false},
      {"end at the bound", zs::kKestrinImageSize, 0x4000, false, zs::kWordEnd, 0, 0xFFFFFFFE, true},
      {"end past the bound", zs::kKestrinImageSize, 0x4000, false, zs::kWordEnd, 1, 0xFFFFFFFE, false},
      {"code one off", zs::kKestrinImageSize, 0x4000, false, zs::kWordCode, -1, 0xFFFFFFFE, false},
      {"code end at the bound", zs::kKestrinImageSize, 0x4000, false, zs::kWordCodeEnd, 0, 0xFFFFFFFE, true},
      {"code end past the bound", zs::kKestrinImageSize, 0x4000, false, zs::kWordCodeEnd, 1, 0xFFFFFFFE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zs::ImageSpec spec;
    spec.size = c.size;
    // Just one slot gets a header in each case, so the other must come out as not found. An RW_A
    // offset of 0 lies below the first candidate and stands for no header.
    spec.rw_a_offset = c.rw_b ? 0 : c.at;
    spec.rw_b_offset = c.rw_b ? c.at : c.size;  // c.size: no header there
    (c.rw_b ? spec.rw_b : spec.rw_a).magic = c.magic;
    auto image = zs::BuildImage(spec);
    // kNone marks the cases that leave the header as it was built. In the others one word is
    // changed after building, so the rest of the header stays valid and a refusal can only come
    // from that word.
    if (c.word != kNone) {
      // The magic word decides the base address that the header's addresses are measured from. For
      // the header at 0x4000 in a 0x80000-byte image the bound is 0x4000 + 0x40000 + 0x80000 =
      // 0xC4000. An end equal to that is accepted and 0xC4001 is not.
      uint32_t base = c.magic == 0xFFFFFFFE ? 0x40000 : 0x80000;
      uint32_t bound = c.at + base + c.size;
      uint32_t v = zs::GetHeaderWord(image, c.at, c.word);
      // Boundary words start exactly at their limit.
      if (c.word == zs::kWordLength) v = c.size - c.at;
      if (c.word == zs::kWordEnd || c.word == zs::kWordCodeEnd) v = bound;
      zs::SetHeaderWord(&image, c.at, c.word, static_cast<uint32_t>(v + c.delta));
    }
    p.WriteImage("/data/img", image);
    testing::internal::CaptureStderr();
    auto loaded = read_image_from_file("/data/img");
    testing::internal::GetCapturedStderr();
    // A rejected header does not make the load fail. The image is still accepted for its size, and
    // the result of the search shows only in the offsets, where -1 means not found.
    ASSERT_TRUE(loaded.second);
    const auto* kind = kestrin_provision::LoadedImageKind();
    int64_t got = c.rw_b ? kind->rw_b : kind->rw_a;
    EXPECT_EQ(got, c.found ? static_cast<int64_t>(c.at) : -1);
    // The slot that was given no header must stay at -1, so a header found in one half is never
    // credited to the other.
    EXPECT_EQ(c.rw_b ? kind->rw_a : kind->rw_b, -1);
  }
}

// Codes 1 to 9 have texts of their own, and those from there up to 31 are unknown. From 32 the
// text counts from zero, so 0x6FFFFFFF gives 1879048191 - 32 = 1879048159. From 0x70000000 the
// rest is a line number, and 0xFFFFFFFF gives 2415919103, which requires unsigned arithmetic and
// printing.
TEST(FirmwareImage, AppStatusTexts) {
  struct Case {
    uint32_t status;
    const char* text;
  } cases[] = {
      {1, "Error code 0x1: bogus args\n"},
      {2, "Error code 0x2: app is being stupid\n"},
      {3, "Error code 0x3: caller sent too much data\n"},
      {4, "Error code 0x4: problem sending or receiving data\n"},
      {5, "Error code 0x5: problem during RPC communication\n"},
      {6, "Error code 0x6: checksum failed\n"},
      {7, "Error code 0x7: the app is already working on a command\n"},
      {8, "Error code 0x8: the app took too long to respond\n"},
      {9, "Error code 0x9: system not ready for that command\n"},
      {10, "Error code 0xa: unknown\n"},
      {31, "Error code 0x1f: unknown\n"},
      {32, "Error code 0x20: app-specific error #0\n"},
      {0x6FFFFFFF, "Error code 0x6fffffff: app-specific error #1879048159\n"},
      {0x70000000, "Error code 0x70000000: error at line 0\n"},
      {0xFFFFFFFF, "Error code 0xffffffff: error at line 2415919103\n"},
  };
  testing::internal::CaptureStderr();
  // Success is silent, so callers can pass every status through this function without adding to
  // the error output.
  EXPECT_TRUE(kestrin_provision::is_app_success(0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kestrin_provision::is_app_success(c.status));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
  }
}

TEST(FirmwareCheck, WaitsForTheUpdateService) {
  Phone p;
  p.SetProperty("init.svc.vendor.init_kestrin", "running");
  zyb::KestrindProxyClient client(nullptr, 0);
  client.Open();
  ASSERT_TRUE(client.IsOpen());
  testing::internal::CaptureStderr();
  // The service is still marked as running, so the check gives up after 50 ms with its own
  // message. The empty call list below shows that the chip is not asked anything while an update
  // may be in progress.
  EXPECT_FALSE(kestrin_provision::EnsureKestrinIsUpdated(client, std::chrono::milliseconds(50)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Didn't see init_kestrin complete to update the firmware\n");
  EXPECT_TRUE(p.AppCalls().empty());

  // The program waits for the service to stop, then goes on.
  std::thread stopper([&p] {
    // The delay gives the program time to start and find the service still running, so that the
    // run goes through the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.SetProperty("init.svc.vendor.init_kestrin", "stopped");
  });
  auto r = p.Run({"--type", "palduin"});
  // The thread uses p by reference and must finish before p goes out of scope. Destroying a thread
  // that was not joined would also end the whole test process.
  stopper.join();
  EXPECT_TRUE(Passed(r)) << r.err;
}

// The fields stand in the order in which they are compared: a later one counts only when all those
// before it are equal. The timestamp has 64 bits because the cases cross the 32-bit limit.
struct Versions {
  uint32_t epoch, major, minor;
  uint64_t timestamp;
};

// Both slots get the same version, so the result does not depend on which of them the chip reports
// as active.
void SetChipVersion(Phone& p, const Versions& v) {
  for (auto* h : {p.chip.mutable_initial()->mutable_rw_a(), p.chip.mutable_initial()->mutable_rw_b()}) {
    h->set_epoch(v.epoch);
    h->set_major(v.major);
    h->set_minor(v.minor);
    h->set_timestamp(v.timestamp);
  }
  p.SaveChip();
}

// Starts from an image that matches the chip and changes only the version in both slots, which
// keeps the flavours equal and the comparison real. The text becomes the part after the slash, as
// in "0.4.2/img".
zs::ImageSpec ImageWith(const Versions& v, const std::string& text = "img") {
  auto spec = Phone::MatchingImage();
  for (auto* w : {&spec.rw_a, &spec.rw_b}) {
    w->epoch = v.epoch;
    w->major = v.major;
    w->minor = v.minor;
    w->timestamp = v.timestamp;
  }
  spec.version_text = text;
  return spec;
}

// An equal or older image lets the run go on, and only a newer one stops it. Epoch 0 with 9.9 and
// a huge timestamp still loses to epoch 1. The numbers are compared as unsigned, so 0x80000000
// beats 1, although the report prints it as -2147483648.
TEST(FirmwareCheck, VersionComparison) {
  struct Case {
    Versions chip, image;
    bool newer;
    const char* expected;
  } cases[] = {
      {{0, 4, 2, 100}, {0, 4, 2, 100}, false, ""},
      {{0, 4, 2, 100}, {0, 4, 2, 101}, true, "0.4.2/img"},
      {{0, 4, 2, 100}, {0, 4, 1, 999}, false, ""},
      {{1, 0, 0, 0}, {0, 9, 9, 0xFFFFFFFFFFFFull}, false, ""},
      {{1, 0, 0, 0}, {0x80000000u, 0, 0, 0}, true, "-2147483648.0.0/img"},
      {{0, 1, 0x7FFFFFFF, 0}, {0, 1, 0x80000000u, 0}, true, "0.1.-2147483648/img"},
      {{0, 4, 2, 0xFFFFFFFFull}, {0, 4, 2, 0x100000000ull}, true, "0.4.2/img"},
      {{0, 4, 3, 0}, {0, 4, 2, 0x100000000ull}, false, ""},
  };
  for (const auto& c : cases) {
    Phone p;
    SetChipVersion(p, c.chip);
    p.WriteImage(kKestrinImage, zs::BuildImage(ImageWith(c.image)));
    SCOPED_TRACE(c.expected);
    auto r = p.Run({"--type", "palduin"});
    EXPECT_EQ(Passed(r), !c.newer) << r.err;
    if (c.newer) {
      // The active version shown is the text of the chip's version reply, not its header numbers.
      // It therefore stays "kestrin_v0.4.2-default" even where the case gives the chip epoch 1.
      EXPECT_EQ(After(r.err, "  MEID: A0000012345678\n}\n"),
                std::string("Kestrin did not update:\n  Active   version:   kestrin_v0.4.2-default\n"
                            "  Expected version:   ") +
                    c.expected + "\n");
    }
  }
}

TEST(FirmwareCheck, InvalidMismatchedAndTrailerlessHeadersAreReported) {
  // Key id, family word and flavour word, in that order. The same three values select
  // pemberk.ec.bin in the fallback test below.
  const uint32_t kPemberk[3] = {0x952B3485, 0x734BA908, 0x6D7E8386};
  // A missing header and a differing flavour are reported but do not stop the run, since there is
  // nothing to compare. With the flavour set on both sides the newer image is compared and stops
  // it. An image without its trailer is still compared, only with an empty expected version.
  struct Case {
    const char* what;
    bool drop_rw_a, image_flavour, chip_flavour, no_trailer;
    const char* message;
    bool passes;
  } cases[] = {
      {"active header missing", true, false, false, false, "Can't find RW_A header\n", true},
      {"flavours differ", false, true, false, false, "mismatched\n", true},
      {"same flavour is compared", false, true, true, false, "Kestrin did not update:\n", false},
      {"no trailer", false, false, false, true, "ec.bin RW header is invalid\n", false},
  };
  for (const auto& c : cases) {
    Phone p;
    SCOPED_TRACE(c.what);
    if (c.chip_flavour) {
      auto* h = p.chip.mutable_initial()->mutable_rw_a();
      h->set_key_id(kPemberk[0]);
      h->set_family_word(kPemberk[1]);
      h->set_flavour_word(kPemberk[2]);
      p.SaveChip();
    }
    // A newer image: only a real comparison stops the run.
    auto spec = ImageWith({0, 4, 2, 1700000001});
    if (c.drop_rw_a) spec.rw_a_offset = 0;
    if (c.image_flavour) {
      spec.rw_a.key_id = kPemberk[0];
      spec.rw_a.family_word = kPemberk[1];
      spec.rw_a.flavour_word = kPemberk[2];
    }
    if (c.no_trailer) spec.version_text.clear();
    p.WriteImage(kKestrinImage, zs::BuildImage(spec));
    auto r = p.Run({"--type", "palduin"});
    EXPECT_EQ(Passed(r), c.passes) << r.err;
    if (c.drop_rw_a) {
      // The line "invalid" follows the RW_A message directly. A missing RW_B header would have put
      // its own line between them, so this also shows that the other slot was found.
      EXPECT_NE(r.err.find("Can't find RW_A header\ninvalid\n"), std::string::npos) << r.err;
    }
    if (*c.message) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    if (c.no_trailer) {
      EXPECT_NE(r.err.find("ec.bin RW header is invalid\nKestrin did not update:\n"
                           "  Active   version:   kestrin_v0.4.2-default\n  Expected version:   \n"),
                std::string::npos)
          << r.err;
    }
  }
}

TEST(FirmwareCheck, TrailerTextIsBoundedByItsField) {
  Phone p;
  auto image = zs::BuildImage(ImageWith({0, 4, 3, 0}));
  // 32 characters fill the field up to the closing magic word: no terminator.
  uint32_t field = 0x4000 + 0x3BC + 1028;
  for (uint32_t i = 0; i < 32; ++i) image[field + i] = static_cast<uint8_t>('a' + i % 26);
  p.WriteImage(kKestrinImage, image);
  auto r = p.Run({"--type", "palduin"});
  // The 32 characters are the alphabet and then "abcdef". The line break right after the last f
  // shows that reading stopped at the end of the field and took nothing from the word behind it.
  EXPECT_NE(r.err.find("  Expected version:   0.4.3/abcdefghijklmnopqrstuvwxyzabcdef\n"), std::string::npos) << r.err;
}

// The first RW line marked with a star names the active slot, and the RO lines are passed over:
// RW_B there leads to param 11 where RW_A leads to param 10. An unmarked RW_A, the unknown RW_X
// and an empty list all fail the comparison. When the version reply has no header, the slot list
// is asked for once more to learn the flavour, and a failure there does not yet end the run.
TEST(FirmwareCheck, ActiveSlotFromTheSlotList) {
  struct Case {
    const char* slot_list;
    bool has_header;
    bool passes;
    std::vector<std::string> calls;
  } cases[] = {
      // The version reply carries the header: one slot-list call, for the comparison.
      {nullptr, true, true, {"core param 0", "core param 7", "core param 10"}},
      {nullptr, false, true, {"core param 0", "core param 7", "core param 10", "core param 7", "core param 10"}},
      {"RO_A * 1\nRW_B * 2\nRW_A * 3\n", true, true, {"core param 0", "core param 7", "core param 11"}},
      {"RW_A   1\nRO_B * 2\nRW_X * 3\n", true, false, {"core param 0", "core param 7"}},
      {"RW_A\nRW_B *\n", false, false, {"core param 0", "core param 7", "core param 7"}},
      {"", true, false, {"core param 0", "core param 7"}},
  };
  for (const auto& c : cases) {
    Phone p;
    SCOPED_TRACE(c.slot_list ? c.slot_list : "generated");
    // A null pointer keeps the list the simulator generates, while an empty string is a real case
    // of its own, a chip that answers with an empty list.
    if (c.slot_list) p.chip.set_slot_list(c.slot_list);
    p.chip.set_version_reply_has_header(c.has_header);
    p.SaveChip();
    auto r = p.Run({"--type", "palduin"});
    EXPECT_EQ(Passed(r), c.passes) << r.err;
    if (!c.passes) {
      EXPECT_NE(r.err.find("Failed to compare firmware version:\n"), std::string::npos) << r.err;
    }
    auto calls = p.AppCalls();
    // A run that passes goes on to call other apps, so only the first calls are compared. If the
    // program made fewer than expected, the shorter list still fails.
    calls.resize(std::min(calls.size(), c.calls.size()));
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(FirmwareCheck, ChipFailuresAndUnterminatedVersion) {
  {
    Phone p;
    p.Fault(zyb::kCoreAppId, 0, 0x70000005);
    auto r = p.Run({"--type", "palduin"});
    EXPECT_FALSE(Passed(r));
    EXPECT_NE(r.err.find("Error code 0x70000005: error at line 5\n"), std::string::npos) << r.err;
    // The version request is the first call of a run. With that one failing, an empty list shows
    // that nothing else was sent to the chip afterwards.
    EXPECT_EQ(p.AppCalls(), std::vector<std::string>{});
  }
  {
    Phone p;
    p.Fault(zyb::kCoreAppId, 10, 8);  // the header call of the comparison fails
    auto r = p.Run({"--type", "palduin"});
    EXPECT_FALSE(Passed(r));
    EXPECT_NE(r.err.find("Error code 0x8: the app took too long to respond\nFailed to compare firmware version:\n"),
              std::string::npos)
        << r.err;
  }
  // The version reply as the chip sends it: the text, and a header only when
  // 1024 bytes follow its terminator; otherwise the flavour comes from the slot header.
  struct Case {
    const char* what;
    std::string reply, active;
    size_t calls;
  } cases[] = {
      {"no terminator: the whole reply is the text", std::string(40, 'v'), std::string(40, 'v'), 5},
      {"empty reply", "", "", 5},
      {"1023 bytes after the text", std::string("v\0", 2) + std::string(1023, '\0'), "v", 5},
      {"1024 bytes after the text", std::string("v\0", 2) + std::string(1024, '\0'), "v", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Phone p;
    // Replaces the chip's answer to core param 0, the version request, with the bytes of the case.
    auto* o = p.chip.add_reply();
    o->set_app(0);
    o->set_param(0);
    o->set_data(c.reply);
    p.SaveChip();
    // The newer image makes every case stop at the version report. That prints the active text
    // under test, and no later calls are added to the count.
    p.WriteImage(kKestrinImage, zs::BuildImage(ImageWith({0, 5, 0, 0})));
    auto r = p.Run({"--type", "palduin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("  Active   version:   " + c.active + "\n  Expected version:   0.5.0/img\n"), std::string::npos)
        << r.err;
    // Three calls are the version, the slot list and the slot header. Without a header in the
    // version reply the last two are made twice, once for the flavour and once for the comparison,
    // which gives five.
    EXPECT_EQ(p.AppCalls().size(), c.calls);
  }
}

// All three words must fit for a named file to be chosen. The pemberk flavour word with another
// key, or the evt words with another family, fall back to plain ec.bin. Different words may also
// lead to the same file, as the two proto10 cases show.
TEST(FirmwareCheck, FerromontFallbackByFlavour) {
  struct Case {
    const char* what;
    uint32_t key_id, family, flavour;
    const char* file;  // the second path's file name
  } cases[] = {
      {"pemberk", 0x952B3485, 0x734BA908, 0x6D7E8386, "pemberk.ec.bin"},
      {"mini-proto", 0x952B3485, 0x734BA908, 0xF73E3BB3, "mini-proto.ec.bin"},
      {"proto11", 0x68F379BD, 0x734BA908, 0x599B15CD, "proto11.ec.bin"},
      {"proto10", 0x68F379BD, 0x734BA908, 0xB6B3A2DB, "proto10.ec.bin"},
      {"proto10 other word", 0x68F379BD, 0x734BA908, 0x6CEB9E9A, "proto10.ec.bin"},
      {"pemberk word, other key", 0x68F379BD, 0x734BA908, 0x6D7E8386, "ec.bin"},
      {"evt", 0x68F379BD, 0x734BA908, 0xB80795DC, "evt.ec.bin"},
      {"other family", 0x68F379BD, 0x734BA909, 0xB80795DC, "ec.bin"},
      {"no flavour", 0, 0, 0, "ec.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The absent file proves which path is tried, through the error message. The present one
    // proves that the image found there is really used.
    for (bool present : {false, true}) {
      Phone p;
      p.dev.Remove(kKestrinImage);
      for (auto* h : {p.chip.mutable_initial()->mutable_rw_a(), p.chip.mutable_initial()->mutable_rw_b()}) {
        h->set_key_id(c.key_id);
        h->set_family_word(c.family);
        h->set_flavour_word(c.flavour);
      }
      p.SaveChip();
      std::string path = std::string(kFerromontDir) + c.file;
      if (present) {
        auto spec = Phone::MatchingImage(zs::kFerromontImageSize);
        // The image must carry the chip's flavour. Otherwise the check would report a mismatch and
        // go on, and the run would pass without any comparison, which is what the search for
        // "mismatched" below rules out.
        for (auto* w : {&spec.rw_a, &spec.rw_b}) {
          w->key_id = c.key_id;
          w->family_word = c.family;
          w->flavour_word = c.flavour;
        }
        p.WriteImage(path, zs::BuildImage(spec));
      }
      auto r = p.Run({"--type", "palduin"});
      EXPECT_NE(r.out.find("No kestrin firmware, try ferromont\n"), std::string::npos);
      EXPECT_NE(r.err.find("Can't open file /vendor/firmware/kestrin/ec.bin\n"), std::string::npos) << r.err;
      EXPECT_EQ(Passed(r), present) << r.err;
      if (!present) {
        // The second path is the last one tried. Its failure is reported twice, by the loader and
        // then by the check, and the run ends before the locks.
        EXPECT_NE(r.err.find("Can't open file " + path + "\nFailed to open " + path + "\n"), std::string::npos)
            << r.err;
      } else {
        EXPECT_EQ(r.err.find("mismatched"), std::string::npos) << r.err;
      }
    }
  }
}

TEST(FirmwareCheck, KindFollowsSizeNotPath) {
  // A Kestrin-sized image under the ferromont path is read with the Kestrin
  // trailer offset; a wrong-sized Kestrin image sends the check there too.
  Phone p;
  // One byte more than the accepted size. The loader refuses the file, and the check treats that
  // like a missing one.
  p.WriteImage(kKestrinImage, std::vector<uint8_t>(524289, 0));
  p.WriteImage("/vendor/firmware/ferromont/ec.bin", zs::BuildImage(ImageWith({0, 4, 3, 0}, "k-size")));
  auto r = p.Run({"--type", "palduin"});
  EXPECT_NE(r.err.find("The firmware image must be exactly 524288 or 1048576bytes\n"), std::string::npos);
  EXPECT_NE(r.out.find("No kestrin firmware, try ferromont\n"), std::string::npos);
  EXPECT_NE(r.err.find("  Expected version:   0.4.3/k-size\n"), std::string::npos) << r.err;

  // And a Ferromont-sized image at the Kestrin path uses the Ferromont layout.
  Phone f;
  auto spec = ImageWith({0, 4, 3, 0}, "f-size");
  // Only the total size changes, while the rest of the description stays that of the matching
  // image. Reading "f-size" back depends on the layout being chosen by size, even at this path.
  spec.size = zs::kFerromontImageSize;
  f.WriteImage(kKestrinImage, zs::BuildImage(spec));
  r = f.Run({"--type", "palduin"});
  EXPECT_EQ(r.out.find("No kestrin firmware"), std::string::npos);
  EXPECT_NE(r.err.find("  Expected version:   0.4.3/f-size\n"), std::string::npos) << r.err;
}

TEST(FirmwareCheck, ImagePathDoesNotDependOnTheWorkingDirectory) {
  Phone p;
  std::string cwd = std::filesystem::current_path();
  std::string work = p.dev.Path("/data/work");
  auto image = zs::BuildImage(Phone::MatchingImage());
  // Places a valid image at the same path below the working directory, where a path without its
  // leading slash would find it.
  p.dev.Write("/data/work/vendor/firmware/kestrin/ec.bin", std::string(image.begin(), image.end()));
  ASSERT_EQ(chdir(work.c_str()), 0);
  auto found = p.Run({"--type", "palduin"});
  // With the vendor image gone, the copy under the working directory is the only Kestrin image
  // left for the second run.
  p.dev.Remove(kKestrinImage);
  auto ignored = p.Run({"--type", "palduin"});
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked and before other tests run.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  // The vendor image is found from anywhere; a file in the working directory never stands in for it.
  EXPECT_TRUE(Passed(found)) << found.err;
  EXPECT_NE(ignored.out.find("No kestrin firmware, try ferromont\n"), std::string::npos);
  EXPECT_FALSE(Passed(ignored));
}

}  // namespace
}  // namespace kptest
