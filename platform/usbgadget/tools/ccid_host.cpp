// Plays the USB host of the phone's CCID reader: listens on the nodes,
// answers the DTR query, optionally reports the USB configuration to the
// phone, sends each CCID message given in hex on the bulk node and prints
// every reply and slot-change notification.
//   ccid_host --configured --dtr 1 650000000000010000 62000000000002000000
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "usb_host/host.h"

namespace {

void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--configured | --not-configured] [--dtr 0|1] [--timeout SECONDS] [--wait SECONDS] "
               "[HEXMESSAGE...]\n",
               argv0);
}

void PrintNotifications(usb_host::Host& host, double timeout_s) {
  usb_host::Bytes n;
  while (host.NextNotification(&n, timeout_s)) std::printf("notification %s\n", usb_host::Hex(n).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int configured = -1;
  unsigned dtr = 1;
  double timeout_s = 2, wait_s = 0.5;
  std::vector<usb_host::Bytes> messages;
  std::vector<std::string> texts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--configured") {
      configured = 1;
    } else if (a == "--not-configured") {
      configured = 0;
    } else if (a == "--dtr" && has_value) {
      std::string v = argv[++i];
      if (v != "0" && v != "1") return Usage(argv[0]), 2;
      dtr = v == "1";
    } else if ((a == "--timeout" || a == "--wait") && has_value) {
      char* end = nullptr;
      double v = std::strtod(argv[++i], &end);
      if (!end || *end || v < 0) return Usage(argv[0]), 2;
      (a == "--timeout" ? timeout_s : wait_s) = v;
    } else {
      usb_host::Bytes m;
      if (!usb_host::ParseHex(a, &m) || m.empty()) {
        std::fprintf(stderr, "not a hex message: %s\n", a.c_str());
        Usage(argv[0]);
        return 2;
      }
      messages.push_back(m);
      texts.push_back(a);
    }
  }
  usb_host::Host host;
  if (!host.Listen()) {
    std::fprintf(stderr, "cannot listen on the CCID nodes\n");
    return 1;
  }
  host.SetDtr(dtr);
  if (configured >= 0 && !usb_host::Host::SetConfigured(configured == 1)) {
    std::fprintf(stderr, "the phone does not take uevents (is brantle running?)\n");
    return 1;
  }
  if (!messages.empty() && !host.WaitOpened(usb_host::Host::kBulk, 1, 5)) {
    std::fprintf(stderr, "the phone did not open %s\n", usb_host::kBulkNode);
    return 1;
  }
  // With DTR set the phone connects the SIM first and says so.
  if (configured == 1 && dtr == 1) {
    usb_host::Bytes n;
    if (host.NextNotification(&n, 2)) std::printf("notification %s\n", usb_host::Hex(n).c_str());
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    std::printf("> %s\n", texts[i].c_str());
    if (!host.Send(usb_host::Host::kBulk, messages[i])) {
      std::fprintf(stderr, "the phone closed %s\n", usb_host::kBulkNode);
      return 1;
    }
    usb_host::Bytes reply;
    if (host.Next(usb_host::Host::kBulk, &reply, timeout_s))
      std::printf("reply %s\n", usb_host::Hex(reply).c_str());
    else
      std::printf("no reply\n");
    PrintNotifications(host, 0);
    std::fflush(stdout);
  }
  // Late replies and notifications.
  usb_host::Bytes late;
  while (!messages.empty() && host.Next(usb_host::Host::kBulk, &late, wait_s))
    std::printf("reply %s\n", usb_host::Hex(late).c_str());
  PrintNotifications(host, wait_s);
  return 0;
}
