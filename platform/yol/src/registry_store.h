#pragma once
// Registry groups as files: <RegistryDir()><group>, each the protobuf text
// form of the group's sns_registry_data, written atomically.
//
// Subgroups: the content of a subgroup item "n" of group G is stored as the
// group "G.n" (its own file); G's file keeps the item with an empty
// subgroup. A read fills the item from "G.n" when that file exists, else
// keeps what G's file holds there (older files carry the content inline),
// so once "G.n" is removed the item reads as an empty subgroup. Names are
// taken up to their first NUL, as the hub's C side sees them.
#include <string>

#include "sns_registry.pb.h"

namespace yolsim {

std::string RegistryDir();  // ends with '/'
// Empty, ".", "..", or holding '/' or NUL: refused.
bool ValidGroupName(const std::string& group);
// 0 and the items (none for a group never written); -22 refused name; -5
// unreadable or damaged file.
int ReadGroup(const std::string& group, sns_registry_data* data);
// 0 when written; -22 refused name; -5 write failed. merge: the items are
// merged into what the group holds (same name replaced, new appended)
// instead of replacing it.
int WriteGroup(const std::string& group, const sns_registry_data& data, bool merge = false);

}  // namespace yolsim
