#pragma once
// SIM (user identity module) service.
#include "zpi/idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZPI_UIM_EVENT_REG_REQ_V01 0x2E
#define ZPI_UIM_GET_CARD_STATUS_REQ_V01 0x2F
#define ZPI_UIM_SAP_CONNECTION_REQ_V01 0x3C
#define ZPI_UIM_SAP_REQUEST_REQ_V01 0x3D
#define ZPI_UIM_SAP_CONNECTION_IND_V01 0x3E

// The description; null when the versions do not match or the phone has
// no UIM service.
zpi_idl_service_object_type uim_get_service_object_internal_v01(int major, int minor, int library);

#ifdef __cplusplus
}
#endif
