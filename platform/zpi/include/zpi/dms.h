#pragma once
// Device management service.
#include "zpi/idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01 0x25
#define DMS_GET_DEVICE_SERIAL_NUMBERS_RESP_V01 0x25

// Device serial numbers response record: 368 bytes; NUL-terminated texts
// (at most 32 characters) with a valid flag in the byte before each.
#define DMS_SERIAL_NUMBERS_RESP_LEN 368
#define DMS_SERIAL_NUMBERS_ESN_OFFSET 9
#define DMS_SERIAL_NUMBERS_IMEI_OFFSET 43
#define DMS_SERIAL_NUMBERS_MEID_OFFSET 77

// The description; null when the versions do not match or the phone has
// no device management service.
zpi_idl_service_object_type dms_get_service_object_internal_v01(int major, int minor, int library);

#ifdef __cplusplus
}
#endif
