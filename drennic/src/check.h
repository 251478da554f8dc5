#pragma once
// Failed checks go to the Android log at error priority under the program's
// name: "<source>:<line>::error: <code>: <expression>" for results, and
// "::Error: <hex code>: " for allocations and file descriptors.
#include <android/log.h>

extern "C" char* __progname;

void drennic_log_check(const char* file, int line, bool hex, int code, const char* expr);

// Both evaluate to whether expr held; code is read after expr ran, so it may
// name a variable that expr assigns.
#define CHECK_RESULT(code, expr) \
  ((expr) ? true : (drennic_log_check(kCheckFile, __LINE__, false, (code), #expr), false))
#define CHECK_ALLOC(code, expr) ((expr) ? true : (drennic_log_check(kCheckFile, __LINE__, true, (code), #expr), false))
