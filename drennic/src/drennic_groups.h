#pragma once
// The test groups and the driver that runs them. A group whose source is
// not part of this build is bound weakly and simply not run; group sources
// must be compiled into the program itself (weak references do not pull
// members out of archives).
#include <stdint.h>

#include "kolbrix/remote.h"

#define DEFAULT_DOMAIN_HANDLE ((remote_handle64)-1)
#define INVALID_COMMAND_LINE 12345678

// Domain numbers; mdsp exists in the URI table only.
#define ADSP_DOMAIN_ID 0
#define MDSP_DOMAIN_ID 1
#define SDSP_DOMAIN_ID 2
#define CDSP_DOMAIN_ID 3

// Sensors-DSP smmu setting (-m), read by the groups for their buffer heap.
extern int g_smmu_enabled;

// Standard buffer heap of the basic, in/out and QoS tests.
void standard_buffer_heap(int domain, int* heap, uint32_t* flags);

// Keeps the sensors DSP's user PD attached for the whole run; opened once.
void attach_sensors_pd(void);

// Domain name as it ends a URI ("cdsp"), or null above 3.
const char* domain_name(int domain);

// Whether the run has a domain handle (-d) rather than the default domain.
inline bool domain_run(remote_handle64 h) { return h != DEFAULT_DOMAIN_HANDLE; }

int call_sanity_tests(int domain, int smmu, int stack_size, int priority, int qos_bufsize, int qos_iterations,
                      int unsigned_pd, int perf_only, int skip_mask, int migrate);
remote_handle64 open_drennic_handle(int domain);
int set_thread_params(int domain, int stack_size, int prio, int flags);
int request_unsigned_offload(int domain, int unsigned_pd, int flags);

// Groups of the suite's own sources: basic_tests.cpp (the first five),
// unsigned_pd_tests.cpp and migrate_tests.cpp.
int run_drennic(remote_handle64 h, int domain, int unsigned_pd);
int run_reverse_rpc_tests(remote_handle64 h, int domain, int migrated);
int more_than_32_args_to_dsp(void);
int non_ion_buf_to_dsp_test(remote_handle64 h);
int pointer_in_struct_array_test(remote_handle64 h, int count, int n);
int run_unsigned_pd_tests(int unsigned_pd);
int run_migrate_to_wex(remote_handle64 h, int migrate, int domain);
int post_migrate_buff_test(remote_handle64 h);

// Size test objects of the loader groups, in load order, null-terminated.
extern const char* const kDlSizeObjects[];
// One row of the call-overhead table.
void print_rpc_statistic(int size, long long average_us, const char* name);
int multidomain_thread_test(int domain, int tests);

// Groups that plug in from their own sources.
#define DRENNIC_GROUP __attribute__((weak))
int run_hopcall_inrout_tests(remote_handle64 h, int domain) DRENNIC_GROUP;
int run_dmahandle_tests(remote_handle64 h, int domain, int smmu) DRENNIC_GROUP;
int run_dl_tests(int domain) DRENNIC_GROUP;
int run_dl_perf_tests(int domain) DRENNIC_GROUP;
int run_qos_control_test(remote_handle64 h, int domain, int mode, int bufsize, int iterations) DRENNIC_GROUP;
int run_rpcperf_tests(int domain, int smmu) DRENNIC_GROUP;
int run_benchmark_tests(int domain) DRENNIC_GROUP;
int run_remotehandle64_tests(remote_handle64 h, int domain, int smmu) DRENNIC_GROUP;
int call_stability_tests(int domain) DRENNIC_GROUP;
