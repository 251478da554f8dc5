// Message descriptions of the trace control service, item by item: for
// message 0x20 + k the request is description 2k, the response 2k + 1.
#include "xtrcc.h"

#include "zpi/common.h"

namespace {

// Flag offset of an item that is not optional, so it has no presence byte in the record.
constexpr int16_t kAlways = -1;

// Requests.
const zpi_idl_item_desc_type kOneU32[] = {{0x01, ZPI_IDL_ITEM_UINT, 0, 4, 0, kAlways}};
const zpi_idl_item_desc_type kTwoU32[] = {{0x01, ZPI_IDL_ITEM_UINT, 0, 4, 0, kAlways},
                                          {0x02, ZPI_IDL_ITEM_UINT, 4, 4, 0, kAlways}};
// The one-byte item ends at byte 5, and three bytes of padding put the 64-bit item at 8, which
// makes the record 16 bytes.
const zpi_idl_item_desc_type kSweRpm[] = {{0x01, ZPI_IDL_ITEM_UINT, 0, 4, 0, kAlways},
                                          {0x02, ZPI_IDL_ITEM_UINT, 4, 1, 0, kAlways},
                                          {0x03, ZPI_IDL_ITEM_UINT, 8, 8, 0, kAlways}};
const zpi_idl_item_desc_type kText[] = {{0x01, ZPI_IDL_ITEM_TEXT, 0, 128, 0, kAlways}};

// Responses: the common result type (type 0 of the first referenced
// table), then an optional item whose flag stands at byte 8.
#define XTRCC_RESULT \
  { 0x02, ZPI_IDL_ITEM_TYPE, 0, 0, 1, kAlways }
const zpi_idl_item_desc_type kBare[] = {XTRCC_RESULT};
const zpi_idl_item_desc_type kRespU32[] = {XTRCC_RESULT, {0x10, ZPI_IDL_ITEM_UINT, 12, 4, 0, 8}};
const zpi_idl_item_desc_type kRespWords[] = {XTRCC_RESULT, {0x10, ZPI_IDL_ITEM_BYTES, 12, 32, 0, 8}};
// The text starts right after its flag byte: 9 + 12 characters + a terminator is 22, rounded up to
// the 24 of kTagResponseLen.
const zpi_idl_item_desc_type kRespTag[] = {XTRCC_RESULT,
                                           {0x10, ZPI_IDL_ITEM_TEXT, kTagOffset, kTagMax, 0, kTagFlagOffset}};
const zpi_idl_item_desc_type kRespText[] = {XTRCC_RESULT, {0x10, ZPI_IDL_ITEM_TEXT, 9, 128, 0, 8}};
#undef XTRCC_RESULT

// Takes the count from the array itself, so it needs a real array, not a pointer. Adding an item
// updates the count but not the two sizes that start the row.
#define ITEMS(a) 1, sizeof(a) / sizeof(a[0]), a
// Each row starts with the record size and the longest encoded form. An encoded item costs 3 bytes
// of id and length plus its value: kSweRpm gives 7 + 4 + 11 = 22, and a bare response 3 + 4 = 7,
// since the result takes 4 bytes encoded but 8 in the record. Rows must stay in request, response
// order, as Entries finds them by position.
const zpi_idl_message_desc_type kMessages[] = {
    {1, 0, 1, 0, nullptr},    {16, 14, ITEMS(kRespU32)},               // 0x20
    {4, 7, ITEMS(kOneU32)},   {8, 7, ITEMS(kBare)},                    // 0x21
    {4, 7, ITEMS(kOneU32)},   {16, 14, ITEMS(kRespU32)},               // 0x22
    {8, 14, ITEMS(kTwoU32)},  {8, 7, ITEMS(kBare)},                    // 0x23
    {1, 0, 1, 0, nullptr},    {44, 42, ITEMS(kRespWords)},             // 0x24
    {4, 7, ITEMS(kOneU32)},   {8, 7, ITEMS(kBare)},                    // 0x25
    {1, 0, 1, 0, nullptr},    {kTagResponseLen, 22, ITEMS(kRespTag)},  // 0x26
    {4, 7, ITEMS(kOneU32)},   {16, 14, ITEMS(kRespU32)},               // 0x27
    {8, 14, ITEMS(kTwoU32)},  {8, 7, ITEMS(kBare)},                    // 0x28
    {16, 22, ITEMS(kSweRpm)}, {8, 7, ITEMS(kBare)},                    // 0x29
    {8, 14, ITEMS(kTwoU32)},  {8, 7, ITEMS(kBare)},                    // 0x2A
    {1, 0, 1, 0, nullptr},    {16, 14, ITEMS(kRespU32)},               // 0x2B
    {4, 7, ITEMS(kOneU32)},   {8, 7, ITEMS(kBare)},                    // 0x2C
    {4, 7, ITEMS(kOneU32)},   {8, 7, ITEMS(kBare)},                    // 0x2D
    {129, 131, ITEMS(kText)}, {140, 138, ITEMS(kRespText)},            // 0x2E
    {129, 131, ITEMS(kText)}, {8, 7, ITEMS(kBare)},                    // 0x2F
};
#undef ITEMS

// Must stay half the number of rows in kMessages: the last pass of the loop, k = 15, reads rows 30
// and 31 for id 0x2F.
constexpr uint16_t kCount = 16;

struct Entries {
  zpi_idl_service_message_entry req[kCount];
  zpi_idl_service_message_entry resp[kCount];
  Entries() : req(), resp() {
    for (uint16_t k = 0; k < kCount; ++k) {
      req[k] = {static_cast<uint16_t>(0x20 + k), static_cast<uint16_t>(2 * k),
                static_cast<uint16_t>(kMessages[2 * k].max_encoded_len)};
      resp[k] = {static_cast<uint16_t>(0x20 + k), static_cast<uint16_t>(2 * k + 1),
                 static_cast<uint16_t>(kMessages[2 * k + 1].max_encoded_len)};
    }
  }
};
const Entries kEntries;

// XTRCC_RESULT names table 1, which is the first entry here, so the common table has to stay in
// front.
const zpi_idl_type_table_object* const kReferenced[] = {&common_zpi_idl_type_table_object_v01};

}  // namespace

const zpi_idl_type_table_object xtrcc_zpi_idl_type_table_object_v01 = {
    0, sizeof(kMessages) / sizeof(kMessages[0]), 1, nullptr, kMessages, kReferenced};

// 138 is the largest encoded length in kMessages, that of the 0x2E response, and has to grow with
// it. 0x33 is service id 51. The third message group is empty, hence the 0 and the null table.
const zpi_idl_service_object xtrcc_zpi_idl_service_object_v01 = {6,
                                                                 1,
                                                                 2,
                                                                 0x33,
                                                                 138,
                                                                 {kCount, kCount, 0},
                                                                 {kEntries.req, kEntries.resp, nullptr},
                                                                 &xtrcc_zpi_idl_type_table_object_v01,
                                                                 nullptr};

zpi_idl_service_object_type xtrcc_get_service_object_internal_v01(int major, int minor, int library) {
  if (major != 1 || minor != 2 || library != 6) return nullptr;
  return &xtrcc_zpi_idl_service_object_v01;
}
