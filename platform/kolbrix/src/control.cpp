// The optional control operations; the reduced build of the library leaves
// this file out.
#include <cstring>

#include "internal.h"
#include "kolbrix/remote.h"

using namespace kolbrix;

extern "C" int remote_session_control(uint32_t req, void* data, uint32_t datalen) {
  return Dsp::Get().SessionControl(req, data, datalen);
}

extern "C" int remote_handle_control(uint32_t req, void* data, uint32_t datalen) {
  Dsp& dsp = Dsp::Get();
  int rc;
  // Request 2 carries three 32-bit words: domain, attribute and a slot for the value. They are
  // worked on in a local copy, so data needs no alignment, and the caller's words change only when
  // the query succeeds.
  if (req == 2) {
    int32_t q[3];
    if (!data || datalen != 12) return RZT_EBADPARM;
    std::memcpy(q, data, 12);
    rc = dsp.Capability(q[0], q[1], &q[2]);
    if (rc == 0) std::memcpy(data, q, 12);
    return rc;
  }
  // No handle is given here, so request 1 applies to the description's default domain;
  // remote_handle64_control takes the domain from its handle instead.
  if (req == 1) {
    int32_t l[2];
    if (!data || datalen != 8) return RZT_EBADPARM;
    std::memcpy(l, data, 8);
    rc = dsp.Latency(dsp.description().default_domain(), l[0], l[1]);
    Note("handle_control request=1 mode=" + std::to_string(l[0]) + " -> " + std::to_string(rc));
    return rc;
  }
  return RZT_EUNSUPPORTEDAPI;
}

extern "C" int remote_handle64_control(remote_handle64 h, uint32_t req, void* data, uint32_t datalen) {
  int domain = 0;
  Fault fault;
  // The fault is looked up before the handle, so calls with a bad handle are counted too. With
  // skip_work a scripted 0 is returned as success; without it 0 becomes RZT_EFAILED.
  if (Dsp::Get().TakeFault("", "remote_handle64_control", &fault))
    return fault.skip_work() ? fault.result() : (fault.result() ? fault.result() : RZT_EFAILED);
  if (!HandleDomain(h, &domain)) return RZT_EINVHANDLE;
  if (req != 1) return RZT_EUNSUPPORTEDAPI;
  if (!data) return RZT_EBADPARM;
  if (datalen != 8) return RZT_EBADPARM;
  int32_t l[2];
  std::memcpy(l, data, 8);
  int rc = Dsp::Get().Latency(domain, l[0], l[1]);
  Note("handle64_control request=1 mode=" + std::to_string(l[0]) + " -> " + std::to_string(rc));
  return rc;
}
