// Encoding of item-described messages: each item is one byte of item type,
// a little-endian u16 length and the value. The common result type travels
// as two u16 (result, error). Every length is checked against the
// description, so a record laid out other than described shows up as a
// refused or wrong item.
#include "items.h"

#include <cstring>

#include "zpi/client.h"
#include "zpi/common.h"

namespace zpi_sim {

namespace {

// Finds the description by message id within one kind, so a request and its response may share an
// id. An entry whose index lies outside the type table is passed over as if absent. A null entry
// list, as a service without indications has, yields null as well.
const zpi_idl_message_desc_type* Message(zpi_idl_service_object_type s, zpi_idl_type_of_message_type kind,
                                         unsigned msg_id) {
  if (!s || !s->type_table) return nullptr;
  const auto* entries = s->msgid_to_msg[kind];
  for (uint16_t i = 0; entries && i < s->n_msgs[kind]; ++i)
    if (entries[i].msg_id == msg_id && entries[i].message_index < s->type_table->n_messages)
      return &s->type_table->messages[entries[i].message_index];
  return nullptr;
}

// The common result type: the only referenced type the link knows.
bool IsResult(const zpi_idl_type_table_object* own, const zpi_idl_item_desc_type& d) {
  // Table numbers count from one into the referenced tables, and zero stands for no reference. The
  // match is by the address of the common table, so a copy with equal contents would not count.
  if (d.table == 0 || d.table > own->n_referenced_tables) return false;
  return own->referenced_tables[d.table - 1] == &common_zpi_idl_type_table_object_v01 && d.size == 0;
}

// Bytes the item's value takes in the record.
size_t RecordBytes(const zpi_idl_type_table_object* own, const zpi_idl_item_desc_type& d) {
  // Text takes one byte more than its bound, for the terminator. Zero marks an item that cannot be
  // handled, which Sound turns into a refusal.
  switch (d.kind) {
    case ZPI_IDL_ITEM_UINT:
    case ZPI_IDL_ITEM_BYTES: return d.size;
    case ZPI_IDL_ITEM_TEXT: return d.size + 1u;
    case ZPI_IDL_ITEM_TYPE: return IsResult(own, d) ? sizeof(zpi_response_type_v01) : 0;
    default: return 0;
  }
}

// The descriptions themselves must fit their records.
bool Sound(const zpi_idl_type_table_object* own, const zpi_idl_message_desc_type& m) {
  // Both coders run this before touching a record, since they then read and write at the described
  // offsets without further checks. A negative present_offset passes, as it marks a mandatory item
  // that has no flag.
  for (uint16_t i = 0; i < m.n_items; ++i) {
    const auto& d = m.items[i];
    size_t n = RecordBytes(own, d);
    if (n == 0 || d.offset + n > m.c_struct_len) return false;
    if (d.kind == ZPI_IDL_ITEM_UINT && d.size != 1 && d.size != 2 && d.size != 4 && d.size != 8) return false;
    if (d.present_offset >= static_cast<int>(m.c_struct_len)) return false;
  }
  return true;
}

// Least significant byte first whatever the host order: the bytes 5E 00 give 0x5E.
uint64_t GetUint(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
// Keeps the low n bytes of v and drops the rest, which is how the 32-bit result fields shrink to
// two bytes on the link.
void PutUint(uint8_t* p, size_t n, uint64_t v) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Empty input is valid and gives no items. For 02 04 00 followed by four bytes, type 2 gets those
// four bytes and the position moves on by 7. After a failure the list may still hold the items
// read before the bad one.
bool SplitItems(const std::string& bytes, std::vector<Item>* items) {
  items->clear();
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 3) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    size_t len = p[1] | p[2] << 8;
    // The three header bytes are known to be there, so the subtraction cannot wrap, and a large
    // length cannot overflow a sum.
    if (bytes.size() - at - 3 < len) return false;
    items->push_back({p[0], bytes.substr(at + 3, len)});
    at += 3 + len;
  }
  return true;
}

std::string JoinItems(const std::vector<Item>& items) {
  std::string out;
  for (const auto& it : items) {
    out += static_cast<char>(it.type);
    out += static_cast<char>(it.value.size() & 0xFF);
    out += static_cast<char>(it.value.size() >> 8);
    out += it.value;
  }
  return out;
}

int EncodeRequest(zpi_idl_service_object_type service, unsigned msg_id, unsigned record_len, unsigned response_len,
                  std::string* bytes) {
  const auto* req = Message(service, ZPI_IDL_REQUEST, msg_id);
  // A message that is not described passes through unchanged too, without the length checks below.
  if (!req || !req->itemized) return ZPI_NO_ERR;
  const auto* own = service->type_table;
  const auto* resp = Message(service, ZPI_IDL_RESPONSE, msg_id);
  // Checking the response length here refuses a caller with a mismatched response record before
  // the request is encoded.
  if (record_len != req->c_struct_len || !resp || response_len != resp->c_struct_len || !Sound(own, *req))
    return ZPI_CLIENT_PARAM_ERR;
  const auto* rec = reinterpret_cast<const uint8_t*>(bytes->data());
  std::vector<Item> items;
  for (uint16_t i = 0; i < req->n_items; ++i) {
    const auto& d = req->items[i];
    // An optional item whose flag is zero is left out entirely, not sent empty.
    if (d.present_offset >= 0 && rec[d.present_offset] == 0) continue;
    const char* v = reinterpret_cast<const char*>(rec + d.offset);
    switch (d.kind) {
      case ZPI_IDL_ITEM_UINT:
      case ZPI_IDL_ITEM_BYTES: items.push_back({d.item_type, std::string(v, d.size)}); break;
      // Only the characters before the terminator travel; text filling all d.size bytes needs
      // none.
      case ZPI_IDL_ITEM_TEXT: items.push_back({d.item_type, std::string(v, strnlen(v, d.size))}); break;
      default: {  // the result type
        const auto* r = reinterpret_cast<const uint8_t*>(v);
        std::string value(4, '\0');
        // In the record, result and error take four bytes each. Result 1 with error 0x5E leaves as
        // 01 00 5E 00.
        PutUint(reinterpret_cast<uint8_t*>(&value[0]), 2, GetUint(r, 4));
        PutUint(reinterpret_cast<uint8_t*>(&value[2]), 2, GetUint(r + 4, 4));
        items.push_back({d.item_type, value});
      }
    }
  }
  std::string wire = JoinItems(items);
  // The record is replaced only once the items fit both limits, so a refused request leaves *bytes
  // as it was.
  if (wire.size() > req->max_encoded_len || wire.size() > service->max_msg_len) return ZPI_CLIENT_PARAM_ERR;
  *bytes = std::move(wire);
  return ZPI_NO_ERR;
}

int DecodeResponse(zpi_idl_service_object_type service, unsigned msg_id, std::string* bytes) {
  const auto* resp = Message(service, ZPI_IDL_RESPONSE, msg_id);
  if (!resp || !resp->itemized) return ZPI_NO_ERR;
  const auto* own = service->type_table;
  std::vector<Item> items;
  if (bytes->size() > resp->max_encoded_len || !Sound(own, *resp) || !SplitItems(*bytes, &items))
    return ZPI_IDL_DECODE_ERR;
  // Starting from zeros leaves the flag and value of an absent optional item at zero.
  std::string record(resp->c_struct_len, '\0');
  auto* rec = reinterpret_cast<uint8_t*>(&record[0]);
  for (uint16_t i = 0; i < resp->n_items; ++i) {
    const auto& d = resp->items[i];
    const Item* found = nullptr;
    // The search runs to the end, so the last of several items with the same type counts. Items of
    // a type not described are ignored.
    for (const auto& it : items)
      if (it.type == d.item_type) found = &it;
    if (!found) {
      if (d.present_offset < 0) return ZPI_IDL_DECODE_ERR;  // a mandatory item is missing
      continue;
    }
    const std::string& v = found->value;
    switch (d.kind) {
      case ZPI_IDL_ITEM_UINT:
      case ZPI_IDL_ITEM_BYTES:
        if (v.size() != d.size) return ZPI_IDL_DECODE_ERR;
        std::memcpy(rec + d.offset, v.data(), v.size());
        break;
      case ZPI_IDL_ITEM_TEXT:
        if (v.size() > d.size) return ZPI_IDL_DECODE_ERR;
        std::memcpy(rec + d.offset, v.data(), v.size());
        // RecordBytes counted this byte, so the terminator fits even when the text has its full
        // length.
        rec[d.offset + v.size()] = 0;
        break;
      default: {
        if (v.size() != 4) return ZPI_IDL_DECODE_ERR;
        const auto* r = reinterpret_cast<const uint8_t*>(v.data());
        PutUint(rec + d.offset, 4, GetUint(r, 2));
        PutUint(rec + d.offset + 4, 4, GetUint(r + 2, 2));
      }
    }
    if (d.present_offset >= 0) rec[d.present_offset] = 1;
  }
  *bytes = std::move(record);
  return ZPI_NO_ERR;
}

}  // namespace zpi_sim
