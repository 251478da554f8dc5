// Messages described item by item: what a program's record must look like
// for the library to send it, and what a response must hold to decode.
#include <gtest/gtest.h>

#include <cstring>

#include "testkit/device.h"
#include "zpi/client.h"
#include "zpi/common.h"

namespace {

constexpr int16_t kAlways = -1;
const zpi_idl_item_desc_type kReq[] = {{0x01, ZPI_IDL_ITEM_UINT, 0, 4, 0, kAlways},
                                       {0x02, ZPI_IDL_ITEM_TEXT, 4, 6, 0, kAlways}};
// The same request, described 3 bytes too short on the link.
const zpi_idl_item_desc_type kBadOffset[] = {{0x01, ZPI_IDL_ITEM_UINT, 8, 4, 0, kAlways}};
const zpi_idl_item_desc_type kResp[] = {{0x02, ZPI_IDL_ITEM_TYPE, 0, 0, 1, kAlways},
                                        {0x10, ZPI_IDL_ITEM_UINT, 12, 4, 0, 8}};

const zpi_idl_message_desc_type kMessages[] = {
    {11, 16, 1, 2, kReq},      {16, 14, 1, 2, kResp},  // 0x21: fits
    {11, 15, 1, 2, kReq},      {16, 14, 1, 2, kResp},  // 0x22: largest too small for a full text
    {11, 7, 1, 1, kBadOffset}, {16, 14, 1, 2, kResp},  // 0x23: item beyond the record
};
const zpi_idl_type_table_object* const kRefs[] = {&common_zpi_idl_type_table_object_v01};
const zpi_idl_type_table_object kTable = {0, 6, 1, nullptr, kMessages, kRefs};
const zpi_idl_service_message_entry kReqs[] = {{0x21, 0, 16}, {0x22, 2, 15}, {0x23, 4, 7}};
const zpi_idl_service_message_entry kResps[] = {{0x21, 1, 14}, {0x22, 3, 14}, {0x23, 5, 14}};
const zpi_idl_service_object kService = {6, 1, 2, 0x33, 138, {3, 3, 0}, {kReqs, kResps, nullptr}, &kTable, nullptr};

struct Record {
  uint8_t bytes[11] = {};
  Record(uint32_t n, const char* text) {
    std::memcpy(bytes, &n, 4);
    std::strncpy(reinterpret_cast<char*>(bytes + 4), text, 7);
  }
};

TEST(ZpiItems, RequestRecordsMustMatchTheirDescription) {
  testkit::Device dev;
  dev.Write("/sim/modem.textproto", "service { name: \"trace\" id: 51 instance: 2 }\n");
  zpi_client_os_params os{};
  zpi_client_type h = nullptr;
  ASSERT_EQ(zpi_client_init_instance(&kService, 2, nullptr, nullptr, &os, 100, &h), ZPI_NO_ERR);
  uint8_t rsp[16];
  struct Case {
    unsigned msg;
    Record rec;
    unsigned req_len, rsp_len;
    int rc;
  } cases[] = {
      {0x21, Record(5, "abcdef"), 11, 16, ZPI_NO_ERR},
      {0x21, Record(5, "abcdef"), 10, 16, ZPI_CLIENT_PARAM_ERR},  // record shorter than described
      {0x21, Record(5, "abcdef"), 11, 8, ZPI_CLIENT_PARAM_ERR},   // response record of another size
      {0x22, Record(5, "abcde"), 11, 16, ZPI_NO_ERR},             // 15 bytes on the link
      {0x22, Record(5, "abcdef"), 11, 16, ZPI_CLIENT_PARAM_ERR},  // 16 > largest 15
      {0x23, Record(5, ""), 11, 16, ZPI_CLIENT_PARAM_ERR},        // item outside the record
  };
  for (auto& c : cases) {
    std::memset(rsp, 0xEE, sizeof rsp);
    EXPECT_EQ(zpi_client_send_msg_sync(h, c.msg, c.rec.bytes, c.req_len, rsp, c.rsp_len, 100), c.rc)
        << std::hex << c.msg << " " << c.req_len << " " << c.rsp_len;
  }
  zpi_client_release(h);
  auto trace = dev.JournalOf("trace");
  // The service got both sendable requests, item by item, the text without
  // its terminator (and refused them: its own messages 0x21 and 0x22 take
  // one u32).
  EXPECT_EQ(trace, (std::vector<std::string>{"instance=2 msg=0x21 0x01=0x00000005 0x02=?\"abcdef\" malformed",
                                             "instance=2 msg=0x22 0x01=0x00000005 0x02=?\"abcde\" malformed"}));
}

}  // namespace
