// DSP side of the stability method: at the described iteration the call
// brings its process down, the way a DSP process dies under a fault.
#include "internal.h"
#include "kolbrix/remote.h"

namespace kolbrix {

int StabilityCall(CallContext& c, const std::string& m) {
  if (m != "multithreading_exception") return RZT_EUNSUPPORTED;
  // Extended method: id, iteration, thread.
  if (!SkelHas(c, 12)) return RZT_EBADPARM;
  int iteration = static_cast<int>(SkelWord(c, 1));
  const PdFailure& f = Dsp::Get().description().pd_failure();
  if (iteration != f.at_iteration()) return 0;
  // Only the first call there brings it down; a call that finds it already
  // gone is answered as one that was inside it.
  return Dsp::Get().FailProcess(c.session) ? f.failing_result() : -1;
}

}  // namespace kolbrix
