// DSP side of the call-overhead interfaces rpcperf and rpcperf1. Like the
// real library they never touch the buffer bytes: the call costs only what
// the framework charges for carrying the buffer.
#include <cstring>

#include "internal.h"
#include "kolbrix/remote.h"

namespace kolbrix {

std::string RpcperfMethodName(const std::string& interface, uint32_t id) {
  static const char* const kMethods[] = {"noop", "inbuf", "routbuf"};
  uint32_t first = interface == "rpcperf1" ? 2 : interface == "rpcperf" ? 0 : 99;
  return id >= first && id - first < 3 ? kMethods[id - first] : "";
}

int RpcperfCall(CallContext& c, const std::string& m) {
  if (m == "noop") return 0;
  // inbuf: {len}, buffer in, time out; routbuf: {len}, time out, buffer out.
  if (!SkelHas(c, 4)) return RZT_EBADPARM;
  uint64_t len = SkelWord(c, 0);
  bool in = m == "inbuf";
  uint8_t* time = SkelBuf(c.out, 0, 8);
  uint8_t* buf = in ? SkelBuf(c.in, 1, len) : SkelBuf(c.out, 1, len);
  if (!time || (len && !buf)) return RZT_EBADPARM;
  uint64_t us = c.ReportedDspUs(MeasureUs(0, [] {}));
  std::memcpy(time, &us, 8);
  return 0;
}

}  // namespace kolbrix
