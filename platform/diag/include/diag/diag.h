#pragma once
// Diag packet library: the connection to the diag host, dispatch-table
// registration and the response allocators. Handlers run on the library's
// dispatch thread.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A handler gets the request bytes and their length and returns a response
// from one of the allocators below (sent by the library), or NULL (nothing
// sent unless the handler committed responses itself).
typedef void* (*diagpkt_handler)(void* request, uint16_t length);

typedef struct {
  uint16_t code_lo;  // first subsystem (or plain) command code
  uint16_t code_hi;  // last one, inclusive
  diagpkt_handler handler;
} diagpkt_dispatch_entry;

typedef struct {
  uint16_t delay_flag;  // 1: answered with a delayed response
  uint16_t cmd_code;    // 0xFF: subsystem command (byte 0 is 75)
  uint16_t subsys_id;   // 0xFF with cmd_code 0xFF: entries hold plain command codes
  uint16_t count;
  uint16_t proc_id;
  const diagpkt_dispatch_entry* entries;
} diagpkt_dispatch_table;

#define DIAG_SUBSYS_CMD_F 75
#define DIAG_SUBSYS_CMD_VER_2_F 128
#define DIAG_NO_SUBSYS 0xFF
#define DIAG_BAD_CMD_F 19
#define DIAG_BAD_LEN_F 21

// Connects to the diag host side. False on failure.
bool Diag_LSM_Init(void* params);

// The library keeps its own copy of the table and its entries.
void diagpkt_tbl_reg(const diagpkt_dispatch_table* table);

// Zero-filled responses of `length` bytes; NULL when none can be had.
void* diagpkt_alloc(uint8_t code, unsigned int length);
void* diagpkt_subsys_alloc(uint16_t subsys_id, uint16_t subsys_cmd_code, unsigned int length);
// Error response: the code followed by a copy of the request.
void* diagpkt_err_rsp(uint8_t code, const void* request, uint16_t length);
void diagpkt_commit(void* response);
// Gives back a response that will not be sent.
void diagpkt_free(void* response);

// Version-2 responses: 12-byte header (command 128, subsystem id, code,
// u32 status, u16 delayed response id, u16 response count).
void* diagpkt_subsys_alloc_v2(uint16_t subsys_id, uint16_t subsys_cmd_code, unsigned int length);
uint16_t diagpkt_subsys_get_delayed_rsp_id(const void* response);
void* diagpkt_subsys_alloc_v2_delay(uint16_t subsys_id, uint16_t subsys_cmd_code, uint16_t delayed_rsp_id,
                                    unsigned int length);
void diagpkt_subsys_set_rsp_cnt(void* response, uint16_t count);
void diagpkt_delay_commit(void* response);

// Nonzero: handlers keep their messages off standard output.
extern int diag_disable_console;

#ifdef __cplusplus
}
#endif
