#pragma once
// Service descriptions as the ZPI client library reads them. The
// accessors of the services and the programs that carry their own
// descriptions fill these tables.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  ZPI_IDL_REQUEST = 0,
  ZPI_IDL_RESPONSE = 1,
  ZPI_IDL_INDICATION = 2,
} zpi_idl_type_of_message_type;

// How one item of a message travels: item type and length on the link,
// where its value sits in the record.
typedef enum {
  ZPI_IDL_ITEM_UINT = 0,   // little-endian integer of `size` bytes (1, 2, 4 or 8)
  ZPI_IDL_ITEM_BYTES = 1,  // `size` bytes as they stand
  ZPI_IDL_ITEM_TEXT = 2,   // at most `size` characters, no terminator on the
                           // link; the record keeps one after them
  ZPI_IDL_ITEM_TYPE = 3,   // type `size` of table `table` (0 this table, n
                           // its nth referenced table)
} zpi_idl_item_kind;

typedef struct {
  uint8_t item_type;
  uint8_t kind;  // zpi_idl_item_kind
  uint16_t offset;
  uint16_t size;
  uint8_t table;
  int16_t present_offset;  // -1: always present; else the byte that says so
} zpi_idl_item_desc_type;

// One message of a type table: the size of its decoded record, the largest
// encoded length and, for a message described item by item, its items. A
// message without items crosses as its record. Tagged: its C++ member
// initializers make it no C type, and an untagged one cannot then be named.
typedef struct zpi_idl_message_desc_type {
  uint32_t c_struct_len;
  uint32_t max_encoded_len;
#ifdef __cplusplus
  uint8_t itemized = 0;
  uint16_t n_items = 0;
  const zpi_idl_item_desc_type* items = nullptr;
#else
  uint8_t itemized;
  uint16_t n_items;
  const zpi_idl_item_desc_type* items;
#endif
} zpi_idl_message_desc_type;

typedef struct {
  uint32_t c_struct_len;
} zpi_idl_type_desc_type;

typedef struct zpi_idl_type_table_object {
  uint16_t n_types;
  uint16_t n_messages;
  uint16_t n_referenced_tables;
  const zpi_idl_type_desc_type* types;
  const zpi_idl_message_desc_type* messages;
  const struct zpi_idl_type_table_object* const* referenced_tables;
} zpi_idl_type_table_object;

// Maps a message id of one kind to its description in the type table.
typedef struct {
  uint16_t msg_id;
  uint16_t message_index;
  uint16_t max_encoded_len;
} zpi_idl_service_message_entry;

typedef struct zpi_idl_service_object {
  uint32_t library_version;
  uint32_t idl_major_version;
  uint32_t idl_minor_version;
  uint32_t service_id;
  uint32_t max_msg_len;
  uint16_t n_msgs[3];  // requests, responses, indications
  const zpi_idl_service_message_entry* msgid_to_msg[3];
  const zpi_idl_type_table_object* type_table;
  const struct zpi_idl_service_object* parent_service;
} zpi_idl_service_object;

typedef const zpi_idl_service_object* zpi_idl_service_object_type;

// Size of the decoded record of a message; 0 and *size 0 when the
// message is not described.
int zpi_idl_get_message_c_struct_len(zpi_idl_service_object_type service, zpi_idl_type_of_message_type kind,
                                     uint16_t msg_id, uint32_t* size);

#ifdef __cplusplus
}
#endif
