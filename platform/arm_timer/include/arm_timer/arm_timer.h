#pragma once
// The ARM generic timer as the processor reads it.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The virtual count (CNTVCT_EL0).
uint64_t arm_timer_virtual_count(void);

#ifdef __cplusplus
}
#endif
