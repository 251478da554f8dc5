#pragma once
// Shared by the service's modules: the log tag, the reboot pipe's write end
// and the diag handlers of every table.
#include <stdint.h>

#include <atomic>

#include "android/log.h"

#define MORBRIN_TAG "ZARNSysDaemon"
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, MORBRIN_TAG, __VA_ARGS__)
#define ALOGI(...) __android_log_print(ANDROID_LOG_INFO, MORBRIN_TAG, __VA_ARGS__)
#define ALOGW(...) __android_log_print(ANDROID_LOG_WARN, MORBRIN_TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, MORBRIN_TAG, __VA_ARGS__)

// Write end of the reboot pipe; -1 once a handler has closed it, so a later
// write fails instead of reaching whatever descriptor took the number.
extern std::atomic<int> g_reboot_pipe_wr;

// Reboot handlers (tables 3 and 6).
void* ffbm_diag_reset_handler(void* request, uint16_t length);
void* reboot_to_edl(void* request, uint16_t length);

// Boot-mode and regional-pack commands (table 2). The operation handlers
// return their response, or NULL when none could be allocated.
void* ffbm_diag_mode_handler(void* request, uint16_t length);
void* ffbm_set_mode(const void* request);
void* ffbm_get_mode();
void* ffbm_set_regional_pack(const void* request);
void* ffbm_get_regional_pack();
// Fills the current and next mode bytes of a 16-byte mode response.
int get_mode(void* response);
// Parses the carrier regional-pack XML and keeps document and root; 0 or -1.
int load_regional_pack_conf();

// Trace, hardware-acceleration and image-version commands (tables 4, 5, 1).
void* xtrc_diag_pkt_handler(void* request, uint16_t length);
void* hw_accel_diag_pkt_handler(void* request, uint16_t length);
void* diagpkt_version_handler(void* request, uint16_t length);
// Store one character or a text in a trace node; 0 on success, 1 (logged)
// on failure.
int xtrc_file_write_byte(const char* path, char character);
int xtrc_file_write_str(const char* path, const char* text);
