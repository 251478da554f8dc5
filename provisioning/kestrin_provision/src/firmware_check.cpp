/*
 * Decides whether the firmware image stored on the device is newer than what the chip runs.
 * EnsureKestrinIsUpdated waits for the init service to stop, asks the chip for its version and
 * flavour, loads an image file and lets do_newer_rw compare the two headers. read_image_from_file
 * leaves the matching kind and its slot offsets in g_loaded, which do_newer_rw depends on, so the
 * file has to be read first. This state sits in plain globals without a lock, so calls must not
 * overlap.
 */
#include "firmware_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "android-base/properties.h"
#include "base/unique_fd.h"
#include "devroot/devroot.h"

namespace kestrin_provision {
namespace {

constexpr uint32_t kCoreApp = 0;
constexpr uint16_t kVersionParam = 0;
constexpr uint16_t kSlotListParam = 7;
constexpr uint16_t kRwA = 10;
constexpr uint16_t kRwB = 11;
constexpr size_t kVersionReplyMax = 1152;
constexpr size_t kHeaderSize = 1024;
constexpr uint32_t kSearchStep = 0x4000;
constexpr uint32_t kTrailerMagic1 = 0xCE112233;
constexpr uint32_t kTrailerMagic2 = 0xCE445566;
constexpr size_t kTrailerTextMax = 32;

// The file size alone selects an entry, so the sizes must differ. The table is not const because
// read_image_from_file stores the header offsets it finds in the chosen entry.
ImageKind g_kinds[] = {
    {ImageKindId::kKestrin, 0x80000, 0x40000, 0x3BC},
    {ImageKindId::kFerromont, 0x100000, 0x80000, 0x14},
};
// Null until a file of an accepted size has been read in full. It points into g_kinds and keeps
// its value when a later read fails.
ImageKind* g_loaded = nullptr;
const char* g_flavour = nullptr;

// Reads little-endian: bytes 12 34 56 78 (hex) give 0x78563412. Going byte by byte works at any
// alignment and on any host byte order.
uint32_t Word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// n counts 4-byte words, so word 255, at byte 1020, is the last in a 1024-byte header.
uint32_t HeaderWord(const uint8_t* header, unsigned n) { return Word(header + 4 * n); }

// Magic and geometry of a candidate header at `offset` of the image.
bool IsValidHeader(const std::vector<uint8_t>& image, uint32_t offset) {
  // Comparing offset with the size first keeps the subtraction from wrapping; after that a whole
  // header must fit.
  if (offset > image.size() || image.size() - offset < kHeaderSize) return false;
  const uint8_t* h = image.data() + offset;
  uint32_t base;
  switch (HeaderWord(h, 0)) {
    case 0xFFFFFFFE: base = 0x40000; break;
    case 0xFFFFFFFD: base = 0x80000; break;
    default: return false;
  }
  uint32_t size = static_cast<uint32_t>(image.size());
  uint32_t at = offset + base;
  // Words 203 and 205 must match exactly, the others are upper limits. With base 0x40000 and
  // offset 0x4000, word 203 has to be 0x44000 and word 205, 1024 bytes on, 0x44400.
  return HeaderWord(h, 202) <= size - offset && HeaderWord(h, 203) == at && HeaderWord(h, 204) <= at + size &&
         HeaderWord(h, 205) == at + 1024 && HeaderWord(h, 206) <= at + size;
}

// Tries each 0x4000 step from `from` up to but not including `below` and returns the first valid
// header. The signed 64-bit result has room for any offset as well as -1 for none.
int64_t FindHeader(const std::vector<uint8_t>& image, uint32_t from, uint32_t below) {
  for (uint32_t off = from; off < below; off += kSearchStep)
    if (IsValidHeader(image, off)) return off;
  return -1;
}

// A reply copied into a zero-filled header, so a short one is never read past.
std::vector<uint8_t> AsHeader(const std::vector<uint8_t>& reply, size_t from = 0) {
  std::vector<uint8_t> header(kHeaderSize, 0);
  if (from < reply.size()) std::memcpy(header.data(), reply.data() + from, std::min(kHeaderSize, reply.size() - from));
  return header;
}

// Text of a reply up to its terminator; a reply without one is taken whole.
size_t TextLength(const std::vector<uint8_t>& reply) {
  if (reply.empty()) return 0;  // an empty reply may have no storage at all
  const void* nul = std::memchr(reply.data(), 0, reply.size());
  return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - reply.data()) : reply.size();
}

// Scans the chip's slot list for a line that contains " * " and starts with RW_A or RW_B, and
// returns the parameter that reads that slot's header. "RW_B * x" gives 11. A failed call or no
// such line gives 0, which is neither slot.
uint16_t determine_active_rw(zyb::AppClient& app) {
  std::vector<uint8_t> reply;
  if (!is_app_success(app.Call(kSlotListParam, {}, &reply, kHeaderSize))) return 0;
  std::istringstream lines(std::string(reinterpret_cast<const char*>(reply.data()), TextLength(reply)));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" * ") == std::string::npos) continue;
    if (line.compare(0, 4, "RW_A") == 0) return kRwA;
    if (line.compare(0, 4, "RW_B") == 0) return kRwB;
  }
  return 0;
}

// Null means an unclassified header. Two of them count as equal, one beside a name does not, and
// strcmp never receives a null pointer.
bool SameFlavour(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

const ImageKind* LoadedImageKind() { return g_loaded; }
const char* ChipFlavour() { return g_flavour; }

// The caller must supply all 1024 bytes, since the last word is read. The family word has to match
// first, then the key id selects which flavour words are known, so a flavour listed under one key
// id gives null under the other.
const char* ClassifyFlavour(const uint8_t* header) {
  uint32_t key_id = HeaderWord(header, 105);
  uint32_t flavour = HeaderWord(header, 254);
  uint32_t family = HeaderWord(header, 255);
  if (family != 0x734BA908) return nullptr;
  if (key_id == 0x68F379BD) {
    if (flavour == 0x599B15CD) return "proto11";
    if (flavour == 0x6CEB9E9A || flavour == 0xB6B3A2DB) return "proto10";
    if (flavour == 0xB80795DC) return "evt";
  } else if (key_id == 0x952B3485) {
    if (flavour == 0x6D7E8386) return "pemberk";
    if (flavour == 0xF73E3BB3) return "mini-proto";
  }
  return nullptr;
}

bool is_app_success(uint32_t status) {
  if (status == 0) return true;
  std::string text;
  switch (status) {
    case 1: text = "bogus args"; break;
    case 2: text = "app is being stupid"; break;
    case 3: text = "caller sent too much data"; break;
    case 4: text = "problem sending or receiving data"; break;
    case 5: text = "problem during RPC communication"; break;
    case 6: text = "checksum failed"; break;
    case 7: text = "the app is already working on a command"; break;
    case 8: text = "the app took too long to respond"; break;
    case 9: text = "system not ready for that command"; break;
    default:
      if (status >= 0x70000000)
        text = "error at line " + std::to_string(status - 0x70000000);
      else if (status >= 32)
        text = "app-specific error #" + std::to_string(status - 32);
      else
        text = "unknown";
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", status);
  std::cerr << "Error code 0x" << hex << ": " << text << std::endl;
  return false;
}

// The flag in the pair tells success; on failure the image is empty. A slot header that cannot be
// found is reported but does not fail the read: its offset stays negative, and do_newer_rw handles
// that.
std::pair<std::vector<uint8_t>, bool> read_image_from_file(const char* path) {
  const std::pair<std::vector<uint8_t>, bool> failed{{}, false};
  base::UniqueFd fd(::open(devroot::Path(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    std::cerr << "Can't open file " << path << std::endl;
    return failed;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    std::cerr << "Can't fstat file " << path << std::endl;
    return failed;
  }
  ImageKind* kind = nullptr;
  for (ImageKind& k : g_kinds)
    if (static_cast<uint64_t>(st.st_size) == k.size) kind = &k;
  if (!kind) {
    std::cerr << "The firmware image must be exactly " << g_kinds[0].size << " or " << g_kinds[1].size << "bytes"
              << std::endl;
    return failed;
  }
  std::vector<uint8_t> image(kind->size, 0);
  // A single read has to deliver the whole file; a short count is treated as a failure and not
  // continued.
  ssize_t n = ::read(fd.get(), image.data(), image.size());
  fd.reset();
  if (n != static_cast<ssize_t>(image.size())) {
    std::cerr << "Can't read " << kind->size << "bytes" << std::endl;
    return failed;
  }
  g_loaded = kind;
  // The search skips the first step of each half. In a 0x80000-byte image RW_A is sought from
  // 0x4000 to below 0x40000 and RW_B from 0x44000 to below 0x80000.
  kind->rw_a = FindHeader(image, kSearchStep, kind->half);
  if (kind->rw_a < 0) std::cerr << "Can't find RW_A header" << std::endl;
  kind->rw_b = FindHeader(image, kind->half + kSearchStep, kind->size);
  if (kind->rw_b < 0) std::cerr << "Can't find RW_B header" << std::endl;
  return {std::move(image), true};
}

// Returns 1 when the chip's active slot or header cannot be read, otherwise 0. The "invalid" and
// "mismatched" cases also return 0 and leave both outputs untouched, so the caller must initialise
// them.
int do_newer_rw(zyb::AppClient& app, const std::vector<uint8_t>& image, bool* newer, std::string* expected_version) {
  uint16_t slot = determine_active_rw(app);
  if (slot == 0) return 1;
  std::vector<uint8_t> reply;
  if (!is_app_success(app.Call(slot, {}, &reply, kHeaderSize))) return 1;
  std::vector<uint8_t> chip = AsHeader(reply);

  int64_t offset = -1;
  // The image's header is taken from the slot the chip is running, so like is compared with like.
  if (g_loaded) offset = slot == kRwA ? g_loaded->rw_a : g_loaded->rw_b;
  if (offset < 0 || !IsValidHeader(image, static_cast<uint32_t>(offset))) {
    std::cerr << "invalid" << std::endl;
    return 0;
  }
  const uint8_t* img = image.data() + offset;
  if (!SameFlavour(ClassifyFlavour(img), ClassifyFlavour(chip.data()))) {
    std::cerr << "mismatched" << std::endl;
    return 0;
  }

  // The trailer's place is relative to the slot header. Its 1064 bytes must fit in the image, with
  // marker words at 1024 and 1060 and up to 32 bytes of text between them, from 1028.
  size_t trailer = static_cast<size_t>(offset) + g_loaded->trailer_offset;
  if (trailer + 1064 <= image.size() && Word(image.data() + trailer + 1024) == kTrailerMagic1 &&
      Word(image.data() + trailer + 1060) == kTrailerMagic2) {
    const char* text = reinterpret_cast<const char*>(image.data() + trailer + 1028);
    std::string version(text, strnlen(text, kTrailerTextMax));
    char buf[128];
    // Words 1, 2 and 3 with the text "abc" give "1.2.3/abc". This string is only for the message;
    // the comparison below uses the words themselves.
    std::snprintf(buf, sizeof buf, "%d.%d.%d/", static_cast<int32_t>(HeaderWord(img, 215)),
                  static_cast<int32_t>(HeaderWord(img, 216)), static_cast<int32_t>(HeaderWord(img, 217)));
    *expected_version = buf + version;
  } else {
    std::cerr << "ec.bin RW header is invalid" << std::endl;
  }

  // Joins two words, low half first: 1 and 2 give 0x200000001.
  auto stamp = [](const uint8_t* h) {
    return static_cast<uint64_t>(HeaderWord(h, 218)) | static_cast<uint64_t>(HeaderWord(h, 219)) << 32;
  };
  const uint64_t mine[] = {HeaderWord(img, 215), HeaderWord(img, 216), HeaderWord(img, 217), stamp(img)};
  const uint64_t theirs[] = {HeaderWord(chip.data(), 215), HeaderWord(chip.data(), 216), HeaderWord(chip.data(), 217),
                             stamp(chip.data())};
  *newer = false;
  // The first difference decides, from the most significant value down: 1.3.0 beats 1.2.9 whatever
  // the timestamps say. If all four are equal, newer stays false.
  for (int i = 0; i < 4; ++i) {
    if (mine[i] != theirs[i]) {
      *newer = mine[i] > theirs[i];
      break;
    }
  }
  return 0;
}

// False means either that a step could not be carried out or that the stored image is newer than
// the chip's firmware. An older or equal image passes.
bool EnsureKestrinIsUpdated(zyb::TamberClientInterface& client, std::chrono::milliseconds init_wait) {
  if (!android::base::WaitForProperty("init.svc.vendor.init_kestrin", "stopped", init_wait)) {
    std::cerr << "Didn't see init_kestrin complete to update the firmware" << std::endl;
    return false;
  }
  zyb::AppClient app(client, kCoreApp);
  std::vector<uint8_t> reply;
  if (!is_app_success(app.Call(kVersionParam, {0x01}, &reply, kVersionReplyMax))) return false;
  size_t text_len = TextLength(reply);
  std::string active_version(reinterpret_cast<const char*>(reply.data()), text_len);

  g_flavour = nullptr;
  // The version reply may carry a header behind the text's terminator. After 20 characters of text
  // that takes at least 20 + 1 + 1024 = 1045 bytes; with fewer, the active slot's header is
  // requested instead.
  if (text_len < reply.size() && reply.size() - text_len - 1 >= kHeaderSize) {
    g_flavour = ClassifyFlavour(AsHeader(reply, text_len + 1).data());
  } else if (uint16_t slot = determine_active_rw(app)) {
    std::vector<uint8_t> header;
    if (is_app_success(app.Call(slot, {}, &header, kHeaderSize))) g_flavour = ClassifyFlavour(AsHeader(header).data());
  }

  std::string path = "/vendor/firmware/kestrin/ec.bin";
  auto image = read_image_from_file(path.c_str());
  if (!image.second) {
    std::cout << "No kestrin firmware, try ferromont" << std::endl;
    // Flavour "evt" gives evt.ec.bin; without a known flavour the plain ec.bin is tried.
    path = std::string("/vendor/firmware/ferromont/") + (g_flavour ? std::string(g_flavour) + ".ec.bin" : "ec.bin");
    image = read_image_from_file(path.c_str());
    if (!image.second) {
      std::cerr << "Failed to open " << path << std::endl;
      return false;
    }
  }

  bool newer = false;
  std::string expected_version;
  if (do_newer_rw(app, image.first, &newer, &expected_version) == 1) {
    std::cerr << "Failed to compare firmware version:" << std::endl;
    return false;
  }
  if (newer) {
    std::cerr << "Kestrin did not update:" << std::endl
              << "  Active   version:   " << active_version << std::endl
              << "  Expected version:   " << expected_version << std::endl;
    return false;
  }
  return true;
}

}  // namespace kestrin_provision
