/*
 * Declares the host-side calls into the DSP test and benchmark interfaces; there are no bodies
 * here. Several interfaces come in two forms, where the domain form (a 1 before the method name)
 * mirrors the named one with a remote_handle64 in front. A domain interface is used in the order
 * open, which writes the handle through h, then calls that pass the handle by value, then close.
 * Outputs leave through pointers, apart from the int return value. The parameterless loader checks
 * are declared from two X-macro lists that stay defined for includers. No language linkage is set
 * here, so callers and definitions have to agree on it.
 */
#pragma once
// Client stubs of the remote interfaces the suite calls: one function per
// method, named interface_method. Interfaces opened by name take the
// method's parameters; domain interfaces take their 64-bit handle first.
#include <stdint.h>

#include "kolbrix/remote.h"

// Handle of the interfaces opened by name, before they are opened.
#define NAMED_HANDLE_UNSET ((remote_handle)-1)

// Pairs a pointer with its length so that one array of these can describe several arrays of
// different sizes, as drennic_variable_no_of_buffers takes them. Copying the struct copies the
// pointer and not the data, so the integers must outlive the call that uses them.
struct drennic_int_seq {
  int32_t* data;
  int32_t dataLen;
};

// Timing statistics from the loader-timing interface.
struct dl_perf_stats {
  uint64_t avg;
  uint64_t min;
  uint64_t max;
  double dev;
  // Part of the layout even though it carries no statistic: three 8-byte integers, an 8-byte
  // double and these 8 bytes make 40. Dropping it would shrink the struct to 32 bytes, and both
  // ends of the call have to agree on the size.
  uint8_t reserved[8];
};

// ---- drennic (by name) and drennic1 (domain) ----
int drennic_dlopen(void);
int drennic_dlclose(void);
int drennic_appsmem(int len);
// The 64-bit result leaves through res, separate from the int return value, so the two must be
// checked separately.
int drennic_multithread(int64_t* res);
int drennic_powerboost(int on);
int drennic_thread_create(int n);
int drennic_inbuf(const uint8_t* buf, int len, int rw, int64_t* sum);
int drennic_routbuf(uint8_t* buf, int len, int num, int rw);
// Both buffers are non-const, sbuf included, so a caller cannot pass constant data for either
// without a copy.
int drennic_inroutbuf(uint8_t* sbuf, int slen, uint8_t* dbuf, int dlen, int rw);
// Memory is named here by file descriptor, offset and length instead of by pointer: offset 4096
// with len 8192 means bytes 4096 up to 12288 of fd. The second triple describes the output in the
// same way.
int drennic_dmahandle_same(int fd, uint32_t offset, uint32_t len, int out_fd, uint32_t out_offset, uint32_t out_len,
                           int num);
int drennic_dmahandle_diff(int fd, uint32_t offset, uint32_t len, int out_fd, uint32_t out_offset, uint32_t out_len);
int drennic_dmahandle_persistent_0(int fd, uint32_t offset, uint32_t len, const uint8_t* buf, int buflen);
int drennic_dmahandle_persistent_1(const uint8_t* buf, int len);
int drennic_dmahandle_nomap_test(int fd, uint32_t offset, uint32_t len);
int drennic_dmahandle_randomfd_test(int fd, uint32_t offset, uint32_t len);
int drennic_dmahandle_prot_flag_test(int fd, uint32_t offset, uint32_t len, int prot, int value);
int drennic_dmahandle_concurrency_test_DSP(int fd, uint32_t offset, uint32_t len, int count, int64_t* result);
int drennic_rev_sum(const int32_t* vec, int count, int64_t* value);
// The address comes back through va as 32 bits, too narrow for a 64-bit host pointer, so it should
// not be dereferenced on the host. Keep it together with len, because drennic_rev_munmap takes
// both.
int drennic_rev_mmap(int fd, int len, uint32_t* va);
int drennic_rev_munmap(uint32_t va, int len);
int drennic_dspMapLatency(uint8_t* buf, int len, uint64_t* time);
int drennic_malloc_in_dsp(int size, int limit);
// n is the length of bufs and nsums the length of sums; they are passed separately, so the caller
// has to keep them consistent with the arrays.
int drennic_variable_no_of_buffers(const struct drennic_int_seq* bufs, int n, int32_t* sums, int nsums);
int drennic_KYQ_utils_test(void);
int drennic_pmu(void);
int drennic_write_read_test(int32_t* buf, int count, int value);
int drennic_migrate_wex(int arg);
int drennic_ctor_global(void);
int drennic_ctor_local(void);
int drennic_multithreading_memaligned(void);
// value, 20 buffers, 15 DMA handles, then 20 (buffer, length) pairs and
// 15 (fd, offset, length) triples.
#define DRENNIC_MANY_BUFS 20
// These two constants do not generate the prototype below. It has 3 + 20 * 2 + 15 * 3 = 88
// parameters written out by hand, so changing a constant means editing the parameter list and its
// callers as well.
#define DRENNIC_MANY_HANDLES 15
// Arguments are matched by position alone. Offset and length in a triple are both uint32_t, so
// swapping them still compiles.
int drennic_more_than_32_args_to_dsp(
    int value, int nbufs, int nhandles, uint8_t* b0, int l0, uint8_t* b1, int l1, uint8_t* b2, int l2, uint8_t* b3,
    int l3, uint8_t* b4, int l4, uint8_t* b5, int l5, uint8_t* b6, int l6, uint8_t* b7, int l7, uint8_t* b8, int l8,
    uint8_t* b9, int l9, uint8_t* b10, int l10, uint8_t* b11, int l11, uint8_t* b12, int l12, uint8_t* b13, int l13,
    uint8_t* b14, int l14, uint8_t* b15, int l15, uint8_t* b16, int l16, uint8_t* b17, int l17, uint8_t* b18, int l18,
    uint8_t* b19, int l19, int f0, uint32_t o0, uint32_t n0, int f1, uint32_t o1, uint32_t n1, int f2, uint32_t o2,
    uint32_t n2, int f3, uint32_t o3, uint32_t n3, int f4, uint32_t o4, uint32_t n4, int f5, uint32_t o5, uint32_t n5,
    int f6, uint32_t o6, uint32_t n6, int f7, uint32_t o7, uint32_t n7, int f8, uint32_t o8, uint32_t n8, int f9,
    uint32_t o9, uint32_t n9, int f10, uint32_t o10, uint32_t n10, int f11, uint32_t o11, uint32_t n11, int f12,
    uint32_t o12, uint32_t n12, int f13, uint32_t o13, uint32_t n13, int f14, uint32_t o14, uint32_t n14);

// On success the handle for the other drennic1 calls is in *h; the caller keeps it and gives it
// back through drennic1_close.
int drennic1_open(const char* uri, remote_handle64* h);
int drennic1_close(remote_handle64 h);
int drennic1_dlopen(remote_handle64 h);
int drennic1_dlclose(remote_handle64 h);
int drennic1_appsmem(remote_handle64 h, int len);
int drennic1_multithread(remote_handle64 h, int64_t* res);
int drennic1_powerboost(remote_handle64 h, int on);
// Has no counterpart in the named interface. The handle tests reach the same method without this
// stub, by passing count, vec and sum as three raw buffers to remote_handle64_invoke, so a change
// to these parameters has to be made there too.
int drennic1_sum(remote_handle64 h, const int32_t* vec, int count, int64_t* sum);
int drennic1_thread_create(remote_handle64 h, int n);
int drennic1_inbuf(remote_handle64 h, const uint8_t* buf, int len, int rw, int64_t* sum);
int drennic1_routbuf(remote_handle64 h, uint8_t* buf, int len, int num, int rw);
int drennic1_inroutbuf(remote_handle64 h, uint8_t* sbuf, int slen, uint8_t* dbuf, int dlen, int rw);
int drennic1_dmahandle_same(remote_handle64 h, int fd, uint32_t offset, uint32_t len, int out_fd, uint32_t out_offset,
                            uint32_t out_len, int num);
int drennic1_dmahandle_diff(remote_handle64 h, int fd, uint32_t offset, uint32_t len, int out_fd, uint32_t out_offset,
                            uint32_t out_len);
int drennic1_dmahandle_persistent_0(remote_handle64 h, int fd, uint32_t offset, uint32_t len, const uint8_t* buf,
                                    int buflen);
int drennic1_dmahandle_persistent_1(remote_handle64 h, const uint8_t* buf, int len);
int drennic1_dmahandle_nomap_test(remote_handle64 h, int fd, uint32_t offset, uint32_t len);
int drennic1_dmahandle_randomfd_test(remote_handle64 h, int fd, uint32_t offset, uint32_t len);
int drennic1_dmahandle_prot_flag_test(remote_handle64 h, int fd, uint32_t offset, uint32_t len, int prot, int value);
int drennic1_dmahandle_concurrency_test_DSP(remote_handle64 h, int fd, uint32_t offset, uint32_t len, int count,
                                            int64_t* result);
int drennic1_rev_sum(remote_handle64 h, const int32_t* vec, int count, int64_t* value);
int drennic1_rev_mmap(remote_handle64 h, int fd, int len, uint32_t* va);
int drennic1_rev_munmap(remote_handle64 h, uint32_t va, int len);
int drennic1_dspMapLatency(remote_handle64 h, uint8_t* buf, int len, uint64_t* time);
int drennic1_malloc_in_dsp(remote_handle64 h, int size, int limit);
int drennic1_KYQ_utils_test(remote_handle64 h);
int drennic1_plm_keld(remote_handle64 h);
int drennic1_pmu(remote_handle64 h);
// Like drennic1_sum and drennic1_plm_keld, this exists in the domain form alone, so code that
// pairs the two interfaces method by method must leave it out.
int drennic1_multithreading_exception(remote_handle64 h, int iteration, int thread);
int drennic1_write_read_test(remote_handle64 h, int32_t* buf, int count, int value);
int drennic1_migrate_wex(remote_handle64 h, int arg);
int drennic1_ctor_global(remote_handle64 h);
int drennic1_ctor_local(remote_handle64 h);
int drennic1_multithreading_memaligned(remote_handle64 h);

// ---- test_dl and test_dl1: loader checks, no parameters but big ----
// The method lists are laid out by hand: clang-format does not settle on one
// layout for them.
// clang-format off
#define TEST_DL_METHODS(X)                                                                            \
  X(dlopen) X(dlsym) X(callsym) X(dlclose) X(dlopenclose_now) X(dlopenclose_lazy) X(dlopensymclose_now) \
  X(dlopensymclose_lazy) X(var_now) X(var_lazy) X(deps_now) X(deps_lazy) X(deps_missing_now)            \
  X(deps_missing_lazy)
// The list is split in two because big takes a name and does not fit the parameterless pattern. A
// user that walks the first list, calls big and then walks this one keeps the order; the lists
// hold 14 and 15 methods.
#define TEST_DL_METHODS_AFTER_BIG(X)                                                                  \
  X(open2_close1) X(dlinfo_tests) X(dlsym_tests) X(dladdr_tests) X(dlerror_tests) X(dlopen_negativetests) \
  X(dlinfo_negativetests) X(dladdr_negativetests) X(dlsym_negativetests) X(dlclose_negativetests)        \
  X(wraps) X(KYQ_mem) X(GRELP) X(GRELP_mt) X(KYQ_power)
// clang-format on
#define DECLARE_TEST_DL(m) \
  int test_dl_##m(void);   \
  int test_dl1_##m(remote_handle64 h);
// X(dlopen) becomes int test_dl_dlopen(void); and int test_dl1_dlopen(remote_handle64 h); so the
// 29 listed methods give 58 declarations. The macro body ends in its own semicolon, which is why
// none follows here. A method added to a list therefore needs a definition in both forms.
TEST_DL_METHODS(DECLARE_TEST_DL)
TEST_DL_METHODS_AFTER_BIG(DECLARE_TEST_DL)
#undef DECLARE_TEST_DL
int test_dl_big(const char* name);
// Declared by hand, since DECLARE_TEST_DL has no place for the extra name parameter.
int test_dl1_big(remote_handle64 h, const char* name);
int test_dl1_open(const char* uri, remote_handle64* h);
int test_dl1_close(remote_handle64 h);

// ---- test_dl_perf and test_dl_perf1: loader timing ----
int test_dl_perf_testoverhead(int iters, struct dl_perf_stats* stats);
int test_dl_perf_dlopen(int iters, const char* file, struct dl_perf_stats* stats);
// file and symbol have the same type, so the compiler does not notice if they are swapped. The
// caller provides the storage behind stats.
int test_dl_perf_dlsym(int iters, const char* file, const char* symbol, struct dl_perf_stats* stats);
int test_dl_perf_callsymstatic(int iters, struct dl_perf_stats* stats);
int test_dl_perf_callsym(int iters, const char* file, const char* symbol, struct dl_perf_stats* stats);
int test_dl_perf_dlclose(int iters, const char* file, struct dl_perf_stats* stats);
int test_dl_perf_power_boost(int on);
int test_dl_perf1_open(const char* uri, remote_handle64* h);
int test_dl_perf1_close(remote_handle64 h);
// The handle goes in front of iters; the remaining parameters keep the order of the named form.
int test_dl_perf1_testoverhead(remote_handle64 h, int iters, struct dl_perf_stats* stats);
int test_dl_perf1_dlopen(remote_handle64 h, int iters, const char* file, struct dl_perf_stats* stats);
int test_dl_perf1_dlsym(remote_handle64 h, int iters, const char* file, const char* symbol,
                        struct dl_perf_stats* stats);
int test_dl_perf1_callsymstatic(remote_handle64 h, int iters, struct dl_perf_stats* stats);
int test_dl_perf1_callsym(remote_handle64 h, int iters, const char* file, const char* symbol,
                          struct dl_perf_stats* stats);
int test_dl_perf1_dlclose(remote_handle64 h, int iters, const char* file, struct dl_perf_stats* stats);
int test_dl_perf1_power_boost(remote_handle64 h, int on);

// ---- rpcperf and rpcperf1: call overhead; time is the DSP's own us ----
int rpcperf_noop(void);
// Subtracting *time from the elapsed time the host measures leaves the cost of the call itself:
// 500 us on the host with 120 us reported gives 380 us. The noop calls have no such output, so
// they can be timed from the host alone.
int rpcperf_inbuf(const uint8_t* buf, int len, uint64_t* time);
int rpcperf_routbuf(uint8_t* buf, int len, uint64_t* time);
int rpcperf1_open(const char* uri, remote_handle64* h);
int rpcperf1_close(remote_handle64 h);
int rpcperf1_noop(remote_handle64 h);
int rpcperf1_inbuf(remote_handle64 h, const uint8_t* buf, int len, uint64_t* time);
int rpcperf1_routbuf(remote_handle64 h, uint8_t* buf, int len, uint64_t* time);

// ---- unsigned_pd_test ----
int unsigned_pd_test_voh_access(void);
int unsigned_pd_test_driver_whitelist(void);

// ---- benchmark (compute DSP): kernels report the DSP time in us ----
int benchmark_open(const char* uri, remote_handle64* h);
int benchmark_close(remote_handle64 h);
int benchmark_setClocks(remote_handle64 h, int32_t powerLevel, int32_t latency, int32_t dcvsEnable, uint8_t useHvx);
// Width and stride are separate because rows may be padded: with width 1920 and srcStride 2048,
// row 1 starts at byte 2048. The parameter named unused is still part of the signature, so an
// argument must be passed for it.
int benchmark_dilate5x5(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                        uint32_t height, uint8_t* dst, int dstLen, uint32_t dstStride, int32_t loops, int32_t flag,
                        int32_t* dspUsec, int32_t* unused);
int benchmark_dilate3x3(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                        uint32_t height, uint8_t* dst, int dstLen, uint32_t dstStride, int32_t loops, int32_t flag,
                        int32_t* dspUsec, int32_t* unused);
// Has the same parameter types and order as both dilate calls, so one function pointer type fits
// all three.
int benchmark_sobel3x3(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                       uint32_t height, uint8_t* dst, int dstLen, uint32_t dstStride, int32_t loops, int32_t flag,
                       int32_t* dspUsec, int32_t* unused);
// Output elements are 4 bytes wide here and their number is passed as dstCount, so n elements
// occupy 4 * n bytes.
int benchmark_integrate(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                        uint32_t height, uint32_t* dst, int dstCount, uint32_t dstStride, int32_t loops, int32_t flag,
                        int32_t* dspUsec, int32_t* unused);
// threshold comes before dst, and there is no dstStride, so an argument list copied from the
// dilate calls does not fit.
int benchmark_epsilon(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                      uint32_t height, uint32_t threshold, uint8_t* dst, int dstLen, int32_t loops, int32_t flag,
                      int32_t* dspUsec, int32_t* unused);
// The output is a list instead of an image: corners has its own length and a maxCorners limit, and
// the number found comes back separately through numCorners.
int benchmark_fast9(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                    uint32_t height, uint32_t barrier, uint32_t border, int16_t* corners, int cornersLen,
                    uint32_t maxCorners, int32_t loops, int32_t flag, int32_t* numCorners, int32_t* dspUsec,
                    int32_t* unused);
// The mask coefficients are signed, so negative weights can be passed.
int benchmark_conv3x3(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                      uint32_t height, const int8_t* mask, int maskLen, int32_t shift, uint8_t* dst, int dstLen,
                      uint32_t dstStride, int32_t loops, int32_t flag, int32_t* dspUsec, int32_t* unused);
// Here height comes before srcStride, the reverse of the dilate and sobel calls. The parameter
// types are identical, so a call with the two swapped, or through a shared function pointer,
// compiles without complaint.
int benchmark_gaussian7x7(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t height,
                          uint32_t srcStride, uint8_t* dst, int dstLen, uint32_t dstStride, int32_t loops, int32_t flag,
                          int32_t* dspUsec, int32_t* unused);
int benchmark_bilateral9x9(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                           uint32_t height, uint8_t* dst, int dstLen, int32_t loops, int32_t flag, int32_t* dspUsec,
                           int32_t* unused);
int benchmark_fft1024(remote_handle64 h, const uint8_t* src, int srcLen, int32_t* dst, int dstCount, int32_t loops,
                      int32_t flag, int32_t* dspUsec, int32_t* unused);
// The destination comes before width and height, unlike in the image filters above.
// benchmark_scatter has the same parameter types and order.
int benchmark_gather(remote_handle64 h, const uint8_t* src, int srcLen, uint8_t* dst, int dstLen, uint32_t width,
                     uint32_t height, uint32_t blocks, uint32_t hpitch, uint32_t vpitch, int32_t loops, int32_t flag,
                     int32_t* dspUsec, int32_t* unused);
int benchmark_scatter(remote_handle64 h, const uint8_t* src, int srcLen, uint8_t* dst, int dstLen, uint32_t width,
                      uint32_t height, uint32_t blocks, uint32_t hpitch, uint32_t vpitch, int32_t loops, int32_t flag,
                      int32_t* dspUsec, int32_t* unused);
