#pragma once
// Subsystem control: shuts down a peripheral processor (0 is the modem).

#ifdef __cplusplus
extern "C" {
#endif

// name may be NULL. 0 on success.
int subsystem_control_shutdown(unsigned int proc_num, const char* name);

#ifdef __cplusplus
}
#endif
