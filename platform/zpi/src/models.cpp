// The service models of the simulated modem, by service id.
#include "zpi/sim_modem.h"

namespace zpi_sim {

ServiceModel FindServiceModel(uint32_t service_id) {
  switch (service_id) {
    case kDmsServiceId: return DmsModel;
    case kUimServiceId: return UimModel;
    case kTraceServiceId: return TraceModel;
    default: return nullptr;
  }
}

}  // namespace zpi_sim
