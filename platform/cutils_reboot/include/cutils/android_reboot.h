#pragma once
// Asks init to reboot the phone. May return before the reboot happens.

#define ANDROID_RB_RESTART 0xDEAD0001u
#define ANDROID_RB_POWEROFF 0xDEAD0002u
#define ANDROID_RB_RESTART2 0xDEAD0003u

#ifdef __cplusplus
extern "C" {
#endif

// reason (may be NULL) is used with ANDROID_RB_RESTART2. 0 when init took the request.
int android_reboot(unsigned int cmd, int flags, const char* reason);

#ifdef __cplusplus
}
#endif
