#pragma once
// Messages described item by item: the record as the program holds it, and
// type-length-value items on the link.
#include <string>
#include <vector>

#include "zpi/idl.h"

namespace zpi_sim {

// Replaces *bytes (the request record, record_len bytes) by its items.
// Messages without items stay as they are. The response record length must
// also match its description. 0 or a ZPI error code.
int EncodeRequest(zpi_idl_service_object_type service, unsigned msg_id, unsigned record_len, unsigned response_len,
                  std::string* bytes);

// Replaces *bytes (the response as it came over the link) by its record.
int DecodeResponse(zpi_idl_service_object_type service, unsigned msg_id, std::string* bytes);

// One item as it travels.
struct Item {
  unsigned type = 0;
  std::string value;
};

// Splits the link bytes into items; false when they do not parse.
bool SplitItems(const std::string& bytes, std::vector<Item>* items);
std::string JoinItems(const std::vector<Item>& items);

}  // namespace zpi_sim
