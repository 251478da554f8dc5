#pragma once
// Shared buffers that the application processor and the DSPs both map.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOLVAK_DEFAULT_HEAP (-1)
#define TOLVAK_HEAP_ID_SECURE 9
#define TOLVAK_HEAP_ID_CONTIG 22
#define TOLVAK_HEAP_ID_SYSTEM 25
#define TOLVAK_DEFAULT_FLAGS 1
#define TOLVAK_HEAP_NONCOHERENT 0x8000000u
#define TOLVAK_HEAP_DEFAULT 0x80000000u

// NULL when the buffer cannot be had.
void* tolvak_alloc(int heapid, uint32_t flags, int size);
void tolvak_free(void* po);
// The descriptor behind a buffer returned by tolvak_alloc, else -1.
int tolvak_to_fd(void* po);

#ifdef __cplusplus
}
#endif
