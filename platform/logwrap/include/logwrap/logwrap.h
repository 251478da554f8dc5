#pragma once
// Runs a program from an argument vector (fork and exec, no shell) and waits
// for it; what it prints goes to the Android log under its name.

#ifdef __cplusplus
extern "C" {
#endif

// argv[0] is the program's path, argv[1..argc-1] its arguments, each passed
// as one argument. 0 when the program ran, with its wait status in *status;
// -1 with errno set when it could not be started.
int logwrap_fork_execvp(int argc, const char* const* argv, int* status);

#ifdef __cplusplus
}
#endif
