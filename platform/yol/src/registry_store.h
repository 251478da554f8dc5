#pragma once
// Registry groups as files: <RegistryDir()><group>, each the protobuf text
// form of the group's sns_registry_data, written atomically.
#include <string>

#include "sns_registry.pb.h"

namespace yolsim {

std::string RegistryDir();  // ends with '/'
// Empty, ".", "..", or holding '/' or NUL: refused.
bool ValidGroupName(const std::string& group);
// 0 and the items (none for a group never written); -22 refused name; -5
// unreadable or damaged file.
int ReadGroup(const std::string& group, sns_registry_data* data);
// 0 when written; -22 refused name; -5 write failed.
int WriteGroup(const std::string& group, const sns_registry_data& data);

}  // namespace yolsim
