// zyb_make_image OUT [--size N] [--epoch N] [--major N] [--minor N]
//                [--timestamp N] [--key-id N] [--family N] [--flavour N] [--version TEXT]
// Writes a firmware image whose RW_A and RW_B headers carry these words.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devroot/sim.h"
#include "zyb/sim/firmware_image.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zyb_make_image OUT [--size N] [--epoch N] ... [--version TEXT]\n");
    return 2;
  }
  zyb::sim::ImageSpec spec;
  zyb::sim::HeaderWords w;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    const char* v = argv[i + 1];
    unsigned long long n = std::strtoull(v, nullptr, 0);
    if (opt == "--size")
      spec.size = static_cast<uint32_t>(n);
    else if (opt == "--epoch")
      w.epoch = static_cast<uint32_t>(n);
    else if (opt == "--major")
      w.major = static_cast<uint32_t>(n);
    else if (opt == "--minor")
      w.minor = static_cast<uint32_t>(n);
    else if (opt == "--timestamp")
      w.timestamp = n;
    else if (opt == "--key-id")
      w.key_id = static_cast<uint32_t>(n);
    else if (opt == "--family")
      w.family_word = static_cast<uint32_t>(n);
    else if (opt == "--flavour")
      w.flavour_word = static_cast<uint32_t>(n);
    else if (opt == "--version")
      spec.version_text = v;
    else {
      std::fprintf(stderr, "zyb_make_image: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  spec.rw_a = w;
  spec.rw_b = w;
  auto image = zyb::sim::BuildImage(spec);
  if (!devroot::sim::AtomicWriteFile(argv[1], std::string(image.begin(), image.end()))) {
    std::fprintf(stderr, "zyb_make_image: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
