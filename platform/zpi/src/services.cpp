// Descriptions of the services whose accessors this library offers, and
// the common type table.
#include "zpi/client.h"
#include "zpi/common.h"
#include "zpi/dms.h"
#include "zpi/sim_modem.h"
#include "zpi/uim.h"

namespace {

// The result type is held as two 32-bit fields in the record, although it takes four bytes in all
// on the link.
const zpi_idl_type_desc_type kCommonTypes[] = {{sizeof(zpi_response_type_v01)}};

// ---- device management
const zpi_idl_message_desc_type kDmsMessages[] = {
    {0, 0},                              // 0: serial numbers request (no body)
    {DMS_SERIAL_NUMBERS_RESP_LEN, 124},  // 1: serial numbers response
};
const zpi_idl_type_table_object* const kDmsRefs[] = {&common_zpi_idl_type_table_object_v01};
// The two counts must follow the arrays: two messages, one referenced table. The message rows give
// record length and greatest encoded length and leave the item fields zero, so the item coders
// pass these messages through unchanged.
const zpi_idl_type_table_object kDmsTable = {0, 2, 1, nullptr, kDmsMessages, kDmsRefs};
const zpi_idl_service_message_entry kDmsReq[] = {{DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, 0, 0}};
// Each entry holds the message id, its index in kDmsMessages and the encoded limit, which repeats
// the limit given there.
const zpi_idl_service_message_entry kDmsResp[] = {{DMS_GET_DEVICE_SERIAL_NUMBERS_RESP_V01, 1, 124}};
const zpi_idl_service_object kDmsService = {
    6, 1, 0x53, zpi_sim::kDmsServiceId, 124, {1, 1, 0}, {kDmsReq, kDmsResp, nullptr}, &kDmsTable, nullptr};

// ---- UIM
const zpi_idl_message_desc_type kUimMessages[] = {
    {4, 7},         // 0: event registration request
    {10616, 15},    // 1: event registration response
    {0, 0},         // 2: card status request
    {10616, 4096},  // 3: card status response
    {24, 21},       // 4: SAP connection request
    {16, 7},        // 5: SAP connection response
    {1040, 1040},   // 6: SAP request
    {1564, 1564},   // 7: SAP response
    {12, 12},       // 8: SAP connection indication
};
const zpi_idl_type_table_object* const kUimRefs[] = {&common_zpi_idl_type_table_object_v01};
const zpi_idl_type_table_object kUimTable = {0, 9, 1, nullptr, kUimMessages, kUimRefs};
// The second number is an index into kUimMessages, so inserting a row there means renumbering
// these entries.
const zpi_idl_service_message_entry kUimReq[] = {{ZPI_UIM_EVENT_REG_REQ_V01, 0, 7},
                                                 {ZPI_UIM_GET_CARD_STATUS_REQ_V01, 2, 0},
                                                 {ZPI_UIM_SAP_CONNECTION_REQ_V01, 4, 21},
                                                 {ZPI_UIM_SAP_REQUEST_REQ_V01, 6, 1040}};
// Responses reuse the request ids; the separate list for each message kind keeps them apart.
const zpi_idl_service_message_entry kUimResp[] = {{ZPI_UIM_EVENT_REG_REQ_V01, 1, 15},
                                                  {ZPI_UIM_GET_CARD_STATUS_REQ_V01, 3, 4096},
                                                  {ZPI_UIM_SAP_CONNECTION_REQ_V01, 5, 7},
                                                  {ZPI_UIM_SAP_REQUEST_REQ_V01, 7, 1564}};
const zpi_idl_service_message_entry kUimInd[] = {{ZPI_UIM_SAP_CONNECTION_IND_V01, 8, 12}};
// The counts 4, 4 and 1 bound every search of the three lists and must change with them. The limit
// of 4096 is that of the largest message, the card status response.
const zpi_idl_service_object kUimService = {
    6, 1, 0x61, zpi_sim::kUimServiceId, 4096, {4, 4, 1}, {kUimReq, kUimResp, kUimInd}, &kUimTable, nullptr};

// The description is loaded anew on each call, so the answer follows the description at that time.
bool ModemOffers(const char* name) {
  auto desc = zpi_sim::LoadDescription();
  for (const auto& s : desc.service())
    if (s.name() == name) return true;
  return false;
}

}  // namespace

extern "C" {

// Its address identifies the result type to the item coders, so the service tables must refer to
// this very object.
const zpi_idl_type_table_object common_zpi_idl_type_table_object_v01 = {1, 0, 0, kCommonTypes, nullptr, nullptr};

// Null means either that the caller was built for another version or that the description has no
// such service. The three numbers must equal those at the head of kDmsService.
zpi_idl_service_object_type dms_get_service_object_internal_v01(int major, int minor, int library) {
  if (major != 1 || minor != 0x53 || library != 6) return nullptr;
  return ModemOffers("dms") ? &kDmsService : nullptr;
}

zpi_idl_service_object_type uim_get_service_object_internal_v01(int major, int minor, int library) {
  if (major != 1 || minor != 0x61 || library != 6) return nullptr;
  return ModemOffers("uim") ? &kUimService : nullptr;
}

int zpi_idl_get_message_c_struct_len(zpi_idl_service_object_type service, zpi_idl_type_of_message_type kind,
                                     uint16_t msg_id, uint32_t* size) {
  // Cleared before the checks, so a caller passing a valid pointer reads 0 after any error.
  if (size) *size = 0;
  // The kind indexes the per-kind arrays below, so it has to be in range first.
  if (!service || !size || kind < ZPI_IDL_REQUEST || kind > ZPI_IDL_INDICATION) return ZPI_CLIENT_PARAM_ERR;
  const auto* table = service->type_table;
  const auto* entries = service->msgid_to_msg[kind];
  for (uint16_t i = 0; entries && i < service->n_msgs[kind]; ++i) {
    if (entries[i].msg_id != msg_id) continue;
    if (!table || entries[i].message_index >= table->n_messages) return ZPI_IDL_DECODE_ERR;
    *size = table->messages[entries[i].message_index].c_struct_len;
    return ZPI_NO_ERR;
  }
  return ZPI_IDL_DECODE_ERR;
}

}  // extern "C"
