#pragma once
// The trace control service as this tool describes it to the ZPI library:
// 16 requests and 16 responses, ids 0x20 to 0x2F.
#include <stdint.h>

#include "zpi/idl.h"

#define XTRCC_GET_TAG_V01 0x26
#define XTRCC_SWE_ALL_V01 0x21
#define XTRCC_ENTITY_V01 0x23
#define XTRCC_SWE_V01 0x28
#define XTRCC_SWE_RPM_V01 0x29
#define XTRCC_HWE_V01 0x2A
#define XTRCC_ETM_V01 0x2C
#define XTRCC_ETM_RPM_V01 0x2D
#define XTRCC_ETM_CONFIG_V01 0x2F

// Response records: the result item first (u32 result, u32 error).
constexpr unsigned kBareResponseLen = 8;
constexpr unsigned kTagResponseLen = 24;
constexpr unsigned kTagFlagOffset = 8;
constexpr unsigned kTagOffset = 9;
constexpr unsigned kTagMax = 12;
constexpr unsigned kEtmConfigLen = 129;

extern const zpi_idl_type_table_object xtrcc_zpi_idl_type_table_object_v01;
extern const zpi_idl_service_object xtrcc_zpi_idl_service_object_v01;

// The description when asked with 1, 2 and 6; null otherwise.
zpi_idl_service_object_type xtrcc_get_service_object_internal_v01(int major, int minor, int library);
