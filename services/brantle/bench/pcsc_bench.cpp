// APDU round trips from a PC/SC client through pcscd, the serial framing
// adapter, brantle and the modem's simulated SIM, on a fresh copy of the
// default phone. Reports round trips per second and the share of each
// round trip spent in brantle and the stand-in behind it (from the
// adapter's bulk message to brantle's reply).
//   build/bin/brantle_pcsc_bench
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "serial_adapter.h"
#include "usb_host/host.h"

namespace {

// Starts a whole reader chain once and times it at two depths: through the PC/SC client calls, and
// through bulk messages exchanged directly by the adapter. The benchmarks share one Rig, built on
// first use. If a start step reports failure, its text stays in error, and each benchmark checks
// that before it uses the card or the adapter, skipping if it is set. The rig lives until main
// deletes it, which ends the child processes and removes the temporary phone.
struct Rig {
  std::string root;
  std::unique_ptr<usb_host::Host> host;
  std::unique_ptr<pcsc_peer::SerialAdapter> adapter;
  std::unique_ptr<pcsc_peer::Pcscd> pcscd;
  pid_t brantle = -1;
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  std::string error;

  bool Fail(const std::string& why) {
    error = why;
    return false;
  }

  // Order matters here. DEVICE_ROOT is set before fork so that the child inherits it, the host
  // listens before brantle starts, and PCSCLITE_CSOCK_NAME is set before the first PC/SC call so
  // that the client library looks for this pcscd. On failure, whatever was already built stays in
  // the members for the destructor.
  bool Up() {
    if (!(error = pcsc_peer::Pcscd::Unavailable()).empty()) return false;
    char tmpl[] = "/tmp/brantle-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return Fail("mkdtemp");
    root = tmpl;
    std::filesystem::copy(BRANTLE_DEFAULT_PHONE, root, std::filesystem::copy_options::recursive);
    setenv("DEVICE_ROOT", root.c_str(), 1);
    host = std::make_unique<usb_host::Host>();
    if (!host->Listen()) return Fail("listen");
    host->SetDtr(1);
    std::string bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "brantle";
    brantle = fork();
    if (brantle == 0) {
      int null = open("/dev/null", O_WRONLY);
      // brantle logs to stderr for each event and request, which would otherwise mix with the
      // benchmark's report.
      dup2(null, 2);
      execl(bin.c_str(), bin.c_str(), "0", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stdio buffers the child
      // copied from the benchmark process.
      _exit(127);
    }
    if (!usb_host::Host::SetConfigured(true)) return Fail("brantle did not start");
    usb_host::Bytes n;
    if (!host->NextNotification(&n, 20)) return Fail("no SIM access");
    adapter = std::make_unique<pcsc_peer::SerialAdapter>(host.get());
    if (!adapter->Start()) return Fail("pseudo-terminal");
    pcscd = std::make_unique<pcsc_peer::Pcscd>();
    std::string why;
    if (!pcscd->Start(root, adapter->device(), &why)) return Fail(why);
    setenv("PCSCLITE_CSOCK_NAME", pcscd->socket().c_str(), 1);
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return Fail("context");
    DWORD protocol = 0;
    // Connecting is retried up to 100 times with 50 ms pauses, about 5 seconds in all, because
    // pcscd may not offer the reader and its card at once.
    for (int i = 0; i < 100; ++i) {
      if (SCardConnect(ctx, "GemPC Twin 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &card, &protocol) ==
          SCARD_S_SUCCESS)
        return true;
      usleep(50000);
    }
    return Fail("connect");
  }

  // Each step is guarded because Up can stop at any point. The card and context are released while
  // pcscd can still answer, and the adapter goes before the host whose pointer it was given.
  // Waiting for brantle keeps the directory in place until the process has ended.
  ~Rig() {
    if (card) SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (ctx) SCardReleaseContext(ctx);
    pcscd.reset();
    if (brantle > 0) {
      kill(brantle, SIGTERM);
      waitpid(brantle, nullptr, 0);
    }
    adapter.reset();
    host.reset();
    if (!root.empty()) std::filesystem::remove_all(root);
  }
};

Rig* g_rig = nullptr;

Rig& TheRig() {
  if (!g_rig) {
    g_rig = new Rig;
    // The result can be ignored because error carries it. A failed start is not retried, since
    // g_rig is already set.
    g_rig->Up();
  }
  return *g_rig;
}

void BM_ApduRoundTrip(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const BYTE read_binary[] = {0x00, 0xB0, 0x00, 0x00, 0x02};
  // The rig outlives a single call of this function, so the counters are taken as differences from
  // these starting values.
  uint64_t forwarded0 = rig.adapter->forwarded();
  double brantle0 = rig.adapter->brantle_seconds();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    BYTE resp[16];
    // SCardTransmit overwrites len with the received size, so it is set again for each round. Two
    // data bytes and two status bytes make the expected 4.
    DWORD len = sizeof resp;
    if (SCardTransmit(rig.card, SCARD_PCI_T0, read_binary, sizeof read_binary, nullptr, resp, &len) !=
            SCARD_S_SUCCESS ||
        len != 4) {
      state.SkipWithError("transmit failed");
      break;
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  // For example, 1.2 s in brantle over 2.0 s of wall time gives 0.6.
  state.counters["brantle_share"] = (rig.adapter->brantle_seconds() - brantle0) / wall;
  state.counters["bulk_per_apdu"] =
      static_cast<double>(rig.adapter->forwarded() - forwarded0) / static_cast<double>(state.iterations());
  state.counters["pcscd_start_ms"] = rig.pcscd->startup_seconds() * 1e3;
}
// Real time is used because the work happens largely in other processes, whose CPU time this
// process does not see.
BENCHMARK(BM_ApduRoundTrip)->UseRealTime()->MinTime(2.0);

// brantle alone, on its bulk node: a GetSlotStatus never reaches the
// stand-in; an XfrBlock goes through the ZPI stand-in to the simulated SIM.
// Their difference is the stand-in's part of a round trip.
void BulkRoundTrip(benchmark::State& state, const usb_host::Bytes& message) {
  Rig& rig = TheRig();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  usb_host::Bytes reply;
  for (auto _ : state) {
    // A reply must hold at least the 10-byte CCID header; its status is not examined.
    if (!rig.adapter->Exchange(message, &reply) || reply.size() < 10) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BulkGetSlotStatus(benchmark::State& state) { BulkRoundTrip(state, {0x65, 0, 0, 0, 0, 0, 1, 0, 0, 0}); }
BENCHMARK(BM_BulkGetSlotStatus)->UseRealTime()->MinTime(1.0);

void BM_BulkXfrBlock(benchmark::State& state) {
  // The length field says 5, the sequence number is 2, and the payload is the same command that
  // the PC/SC benchmark sends.
  BulkRoundTrip(state, {0x6F, 5, 0, 0, 0, 0, 2, 0, 0, 0, 0x00, 0xB0, 0x00, 0x00, 0x02});
}
BENCHMARK(BM_BulkXfrBlock)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // pcscd and brantle end with the rig.
  delete g_rig;
  return 0;
}
