#pragma once
// Kernel nodes (sysfs attributes): opened by their fixed path, read and
// written whole. A write stores the value; the kernel may refuse it.
#include <fcntl.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// flags as for open(2) (O_RDONLY or O_WRONLY); -1 with errno set.
int sysfs_open(const char* path, int flags);
ssize_t sysfs_read(int fd, void* buf, size_t count);
ssize_t sysfs_write(int fd, const void* buf, size_t count);
int sysfs_close(int fd);

#ifdef __cplusplus
}
#endif
