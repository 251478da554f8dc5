// Plays the diag host PC: sends each hex packet given on the command line to
// the phone and prints what comes back.
//   diag_host 4b650100      (EDL reboot request)
#include <cstdio>
#include <string>

#include "diag_host/link.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HEXPACKET...\n", argv[0]);
    return 2;
  }
  diag_host::Link link;
  if (!link.Connect(5)) {
    std::fprintf(stderr, "cannot connect to the diag port\n");
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    diag_host::Bytes req;
    if (!diag_host::ParseHex(argv[i], &req)) {
      std::fprintf(stderr, "not a hex packet: %s\n", argv[i]);
      return 2;
    }
    std::vector<diag_host::Frame> frames;
    if (!link.Exchange(req, &frames, 30)) {
      std::fprintf(stderr, "no answer from the phone\n");
      return 1;
    }
    std::printf("> %s\n", argv[i]);
    if (frames.size() == 1) std::printf("no response\n");
    for (const auto& f : frames) {
      if (f.kind == 'R') std::printf("response %s\n", diag_host::Hex(f.payload).c_str());
      if (f.kind == 'D') std::printf("delayed %s\n", diag_host::Hex(f.payload).c_str());
      if (f.kind == 'N') std::printf("no table matched\n");
    }
  }
  for (const auto& t : link.tables()) {
    std::printf("table delay=%u cmd=%u subsys=%u proc=%u", t.delay_flag, t.cmd_code, t.subsys_id, t.proc_id);
    for (const auto& r : t.ranges) std::printf(" %u-%u", r.first, r.second);
    std::printf("\n");
  }
  return 0;
}
