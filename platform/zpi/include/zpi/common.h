#pragma once
// The common type table every service refers to for its result item.
#include <stdint.h>

#include "zpi/idl.h"

#ifdef __cplusplus
extern "C" {
#endif

// The result item that starts every response record.
typedef struct {
  uint32_t result;  // 0 success, 1 failure
  uint32_t error;
} zpi_response_type_v01;

extern const zpi_idl_type_table_object common_zpi_idl_type_table_object_v01;

#ifdef __cplusplus
}
#endif
