// DSP side of the loader test interfaces (test_dl, test_dl1) and the
// loader timing interfaces (test_dl_perf, test_dl_perf1). Test objects are
// files on the library search path, each a few text lines: "size <bytes>"
// and one "symbol <name>" per symbol it defines.
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal.h"
#include "kolbrix/remote.h"

namespace kolbrix {

namespace {

// Emulates a dynamic loader's test and timing calls by reading small text objects, so no code is
// loaded or run. LoaderMethodName turns an interface and a method id into a name by its position
// in kChecks or kTimings. LoaderCall takes such a name and goes to Timed for the timing
// interfaces, to a single Load for big, and to SelfCheck otherwise. The tables must therefore stay
// in method-id order, and the names compared in Timed, ModelUs and LoaderCall must match them.
const char* const kChecks[] = {
    "dlopen",
    "dlsym",
    "callsym",
    "dlclose",
    "dlopenclose_now",
    "dlopenclose_lazy",
    "dlopensymclose_now",
    "dlopensymclose_lazy",
    "var_now",
    "var_lazy",
    "deps_now",
    "deps_lazy",
    "deps_missing_now",
    "deps_missing_lazy",
    "big",
    "open2_close1",
    "dlinfo_tests",
    "dlsym_tests",
    "dladdr_tests",
    "dlerror_tests",
    "dlopen_negativetests",
    "dlinfo_negativetests",
    "dladdr_negativetests",
    "dlsym_negativetests",
    "dlclose_negativetests",
    "wraps",
    "KYQ_mem",
    "GRELP",
    "GRELP_mt",
    "KYQ_power",
};
const char* const kTimings[] = {"testoverhead", "dlopen",  "dlsym",      "callsymstatic",
                                "callsym",      "dlclose", "power_boost"};

const char kNopObject[] = "test_elf_nop.so";

struct Object {
  uint64_t size = 0;
  std::vector<std::string> symbols;
  bool Has(const std::string& s) const {
    for (auto& x : symbols)
      if (x == s) return true;
    return false;
  }
};

// Resolves the name with FindModulePath and parses the file into o. An object without a positive
// size counts as not loaded, so a file holding only symbol entries is refused.
bool Load(const std::string& name, Object* o) {
  std::string path;
  if (!FindModulePath(name, &path)) return false;
  std::ifstream f(path);
  std::string key, value;
  *o = Object();
  while (f >> key >> value) {
    if (key == "size") o->size = std::strtoull(value.c_str(), nullptr, 10);
    if (key == "symbol") o->symbols.push_back(value);
  }
  return o->size > 0;
}

// What every loader check runs on the DSP: the test object loads and
// defines its symbol; a missing object and a missing symbol are refused.
int SelfCheck() {
  Object o, missing;
  if (!Load(kNopObject, &o)) return RZT_ENOSUCHMOD;
  if (!o.Has("nop")) return RZT_EFAILED;
  if (o.Has("no_such_symbol")) return RZT_EFAILED;
  if (Load("test_elf_missing.so", &missing)) return RZT_EFAILED;
  return 0;
}

// The text parameter at input buffer i whose count (with NUL) is word w.
bool Text(const CallContext& c, size_t w, size_t i, std::string* out) {
  if (!SkelHas(c, (w + 1) * 4)) return false;
  uint64_t len = SkelWord(c, w);
  const uint8_t* p = SkelBuf(c.in, i, len);
  // The count includes the closing NUL, so nop travels as 4 bytes; testing for zero first keeps
  // p[len - 1] inside the buffer.
  if (!len || !p || p[len - 1] != 0) return false;
  *out = std::string(reinterpret_cast<const char*>(p), len - 1);
  return true;
}

// Emulated cost of one timed operation in us, for simulated time.
uint64_t ModelUs(const std::string& m, const Object& o) {
  // Whole 8 KiB blocks add 1 us each: an object of 81920 bytes costs 40 + 10 = 50 us.
  if (m == "dlopen") return 40 + o.size / 8192;
  if (m == "dlsym") return 3;
  if (m == "callsym") return 5;
  if (m == "dlclose") return 12;
  return 1;
}

int Timed(CallContext& c, const std::string& m) {
  if (!SkelHas(c, 4)) return RZT_EBADPARM;
  // Answered before the timing path because word 0 is a flag here, not an iteration count, and no
  // statistics buffer is needed.
  if (m == "power_boost") {
    bool on = SkelWord(c, 0) != 0;
    Dsp::Get().WithPd(c.domain, [&](Dsp::Pd& pd) { pd.powerboost = on; });
    return 0;
  }
  int iters = static_cast<int>(SkelWord(c, 0));
  uint8_t* stats = SkelBuf(c.out, 0, 40);
  // At least one iteration is required, since samples[0] and the division by samples.size() need a
  // sample.
  if (iters <= 0 || !stats) return RZT_EBADPARM;
  std::string file = kNopObject, symbol;
  bool named = m == "dlopen" || m == "dlsym" || m == "callsym" || m == "dlclose";
  if (named && !Text(c, 1, 1, &file)) return RZT_EBADPARM;
  if ((m == "dlsym" || m == "callsym") && !Text(c, 2, 2, &symbol)) return RZT_EBADPARM;
  Object o;
  if (m != "testoverhead" && !Load(file, &o)) return RZT_ENOSUCHMOD;
  if (!symbol.empty() && !o.Has(symbol)) return RZT_ENOSUCHMOD;
  std::vector<uint64_t> samples;
  bool ok = true;
  for (int k = 0; k < iters; ++k)
    samples.push_back(MeasureUs(ModelUs(m, o), [&] {
      Object again;
      if (m == "dlopen" || m == "dlclose") ok = ok && Load(file, &again);
      if (m == "dlsym" || m == "callsym") ok = ok && o.Has(symbol);
    }));
  if (!ok) return RZT_EFAILED;
  uint64_t sum = 0, lo = samples[0], hi = samples[0];
  for (uint64_t s : samples) {
    sum += s;
    lo = s < lo ? s : lo;
    hi = s > hi ? s : hi;
  }
  uint64_t avg = sum / samples.size();
  double var = 0;
  // Converting to double before subtracting matters: in unsigned arithmetic a sample below the
  // mean would wrap to a huge value.
  for (uint64_t s : samples) var += (static_cast<double>(s) - avg) * (static_cast<double>(s) - avg);
  double dev = std::sqrt(var / samples.size());
  // Four 8-byte results follow: mean at 0, minimum at 8, maximum at 16, deviation at 24. Clearing
  // all 40 bytes first leaves zeros in the last 8.
  std::memset(stats, 0, 40);
  std::memcpy(stats, &avg, 8);
  std::memcpy(stats + 8, &lo, 8);
  std::memcpy(stats + 16, &hi, 8);
  std::memcpy(stats + 24, &dev, 8);
  return 0;
}

}  // namespace

std::string LoaderMethodName(const std::string& interface, uint32_t id) {
  bool timing = interface.compare(0, 12, "test_dl_perf") == 0;
  bool domain = interface.back() == '1';
  // Rebuilding the name from the two flags rejects near misses: test_dl2 has the right prefix but
  // is not equal to test_dl.
  if (interface != (timing ? "test_dl_perf" : "test_dl") + std::string(domain ? "1" : "")) return "";
  uint32_t first = domain ? 2 : 0;
  size_t n = timing ? sizeof kTimings / sizeof *kTimings : sizeof kChecks / sizeof *kChecks;
  // With first at 2, id 2 is entry 0, and ids 0 and 1 give the empty string.
  if (id < first || id - first >= n) return "";
  return timing ? kTimings[id - first] : kChecks[id - first];
}

int LoaderCall(CallContext& c, const std::string& m) {
  if (c.interface.compare(0, 12, "test_dl_perf") == 0) return Timed(c, m);
  if (m == "big") {
    std::string name;
    Object o;
    if (!Text(c, 0, 1, &name)) return RZT_EBADPARM;
    return Load(name, &o) ? 0 : RZT_ENOSUCHMOD;
  }
  return SelfCheck();
}

}  // namespace kolbrix
