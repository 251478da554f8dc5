#pragma once
#include <cstdint>

namespace android {

// Nanoseconds since boot, counting time asleep.
int64_t elapsedRealtimeNano();

}  // namespace android
