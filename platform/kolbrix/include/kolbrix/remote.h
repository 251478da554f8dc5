#pragma once
// DSP remote-call library: remote handles, calls and session control.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes shared with the DSP side.
#define RZT_SUCCESS 0
#define RZT_EFAILED 1
#define RZT_ENOMEMORY 2
#define RZT_EBADPARM 14
#define RZT_EUNSUPPORTED 20
#define RZT_ENOSUCHMOD 23
#define RZT_EBADSTATE 31
#define RZT_EINVHANDLE 44
#define RZT_EWEXBUSY 46
#define RZT_EUNSUPPORTEDAPI 108

typedef uint32_t remote_handle;
typedef uint64_t remote_handle64;

// One argument-list entry: a buffer (pointer, length) or a DMA handle
// (file descriptor, offset into the buffer behind it, 8 zero bytes).
typedef union {
  struct {
    void* pv;
    uint64_t nLen;
  } buf;
  struct {
    int32_t fd;
    uint32_t offset;
    uint64_t reserved;
  } dma;
} call_arg;

// The call descriptor word: method id, input and output buffer counts,
// input and output DMA-handle counts.
static inline uint32_t call_descriptor(uint32_t method, uint32_t in_bufs, uint32_t out_bufs, uint32_t in_handles,
                                       uint32_t out_handles) {
  return ((method & 0x1fu) << 24) | ((in_bufs & 0xffu) << 16) | ((out_bufs & 0xffu) << 8) |
         ((in_handles & 0x0fu) << 4) | (out_handles & 0x0fu);
}
static inline uint32_t call_descriptor_method(uint32_t sc) { return (sc >> 24) & 0x1fu; }
static inline uint32_t call_descriptor_in_bufs(uint32_t sc) { return (sc >> 16) & 0xffu; }
static inline uint32_t call_descriptor_out_bufs(uint32_t sc) { return (sc >> 8) & 0xffu; }
static inline uint32_t call_descriptor_in_handles(uint32_t sc) { return (sc >> 4) & 0x0fu; }
static inline uint32_t call_descriptor_out_handles(uint32_t sc) { return sc & 0x0fu; }

// Interfaces opened by name, on the framework's default DSP.
int remote_handle_open(const char* name, remote_handle* ph);
int remote_handle_invoke(remote_handle h, uint32_t sc, call_arg* pra);
int remote_handle_close(remote_handle h);

// Interfaces opened by URI on a chosen domain ("...&_dom=cdsp").
int remote_handle64_open(const char* uri, remote_handle64* ph);
int remote_handle64_invoke(remote_handle64 h, uint32_t sc, call_arg* pra);
int remote_handle64_close(remote_handle64 h);

// DMA handles must be registered before they travel in a call.
#define REMOTE_DMA_ATTR_NOMAP 16
int remote_register_dma_handle(int fd, uint32_t len);
int remote_register_dma_handle_attr(int fd, uint32_t len, uint32_t attr);

#ifdef KOLBRIX_IMPLEMENTATION
#define KOLBRIX_OPTIONAL
#else
#define KOLBRIX_OPTIONAL __attribute__((weak))
#endif

// Optional: some builds of the library lack these, so callers bind them
// weakly and test the address before use.
//   remote_handle_control: 1 latency {mode, latency}, 2 DSP capability
//     query {domain, attribute, capability}.
//   remote_handle64_control: 1 latency on that handle's session.
//   remote_session_control: 1 user-PD thread parameters
//     {domain, priority, stack size}, 2 unsigned module offload
//     {domain, enable}; accepted only before the domain's session opens.
int remote_handle_control(uint32_t req, void* data, uint32_t datalen) KOLBRIX_OPTIONAL;
int remote_handle64_control(remote_handle64 h, uint32_t req, void* data, uint32_t datalen) KOLBRIX_OPTIONAL;
int remote_session_control(uint32_t req, void* data, uint32_t datalen) KOLBRIX_OPTIONAL;

#ifdef __cplusplus
}
#endif
