// What one call through the emulated DSP costs in real time, per buffer
// size, with the framework's modelled cost set to nothing: the emulation's
// own overhead. Shared buffers are mapped, never copied, so the cost stays
// flat from 32 KiB to 16 MiB.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kolbrix/remote.h"
#include "kolbrix/tolvak.h"
#include "remote_stubs.h"

namespace {

const char kUri[] = "file:///librpcperf1_skel.so?rpcperf1_skel_handle_invoke&_modver=1.0&_dom=cdsp";

// A phone of its own: the compute DSP in real time, no modelled cost.
std::string MakePhone() {
  char dir[] = "/tmp/kolbrix_bench.XXXXXX";
  if (!mkdtemp(dir)) return "";
  std::string root = dir;
  for (const char* d : {"/sim", "/vendor", "/vendor/lib", "/vendor/lib/trobe", "/vendor/lib/trobe/adsp",
                        "/vendor/lib/trobe/adsp/tests"})
    mkdir((root + d).c_str(), 0755);
  std::ofstream(root + "/vendor/lib/trobe/adsp/tests/librpcperf1_skel.so") << "skeleton of the rpcperf1 interface\n";
  std::ofstream(root + "/sim/dsp.textproto")
      << "domain { id: 3 name: \"cdsp\" }\nreal_time: true\n"
         "call_cost { base_us: 0 pm_qos_saving_us: 0 adaptive_qos_saving_us: 0 map_us_per_mib: 0 copy_us_per_mib: 0 }\n";
  return root;
}

remote_handle64 Handle() {
  static remote_handle64 h = [] {
    remote_handle64 opened = 0;
    if (rpcperf1_open(kUri, &opened) != 0) opened = 0;
    return opened;
  }();
  return h;
}

void Call(benchmark::State& state, bool in) {
  int size = static_cast<int>(state.range(0));
  remote_handle64 h = Handle();
  uint8_t* buf = static_cast<uint8_t*>(tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, size));
  if (!h || !buf) {
    state.SkipWithError("no handle or buffer");
    return;
  }
  for (auto _ : state) {
    uint64_t dsp_time = 0;
    int rc = in ? rpcperf1_inbuf(h, buf, size, &dsp_time) : rpcperf1_routbuf(h, buf, size, &dsp_time);
    if (rc) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(dsp_time);
  }
  tolvak_free(buf);
}

void Inbuf(benchmark::State& state) { Call(state, true); }
void Routbuf(benchmark::State& state) { Call(state, false); }

void Noop(benchmark::State& state) {
  remote_handle64 h = Handle();
  for (auto _ : state)
    if (rpcperf1_noop(h)) state.SkipWithError("call failed");
}

// The sizes of the call-overhead table.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int kib : {32, 64, 128, 1024, 4096, 8192, 16384}) b->Arg(kib * 1024);
}

BENCHMARK(Noop)->Unit(benchmark::kMicrosecond);
BENCHMARK(Inbuf)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(Routbuf)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::string root = MakePhone();
  if (root.empty()) return 1;
  setenv("DEVICE_ROOT", root.c_str(), 1);
  setenv("ADSP_LIBRARY_PATH", "/vendor/lib/trobe/adsp/tests", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (Handle()) remote_handle64_close(Handle());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
