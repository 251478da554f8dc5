#pragma once
// Hardware acceleration of the diag trace paths (STM, ATB), as the diag
// library offers it to a handler of the hardware-acceleration command.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes of a whole request: header (4), command version, operation, 2 spare,
// type, type version, u32 mask (little-endian).
#define HW_ACCEL_REQ_SIZE 14
// Bytes of a query record: type, type version, then 8 the query fills.
#define HW_ACCEL_RECORD_SIZE 10

// request: HW_ACCEL_REQ_SIZE bytes. operation 0 (off) or 1 (on): record is
// NULL. operation 2 (query): record is the record to complete, its type and
// version already set. Negative on failure, with errno set.
int hw_accel_operation_handler(const void* request, void* record, uint8_t operation);

#ifdef __cplusplus
}
#endif
