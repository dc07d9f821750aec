// Attribute tables of the edit commands: each attribute with the values it allows.
//
// An allowed value "min...max" (such as "0...3") stands for any id list whose ids all lie in
// min..max; "<DG_ID>" and "<PD_ID>" are place holders that ReplaceExistIDs turns into the
// existing ids.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/pkg/common/completion_directive.h"

namespace dravoctl::common {

using AttrTable = std::map<std::string, std::vector<std::string>>;

bool IsValidVal(const std::string& value, const std::string& allowed);
// args[0] the attribute, args[1] its value: empty when both are known and allowed, else the
// refusal's message.
std::string CheckValidAttr(const AttrTable& table, const std::vector<std::string>& args);
// The "<Attribute> <Value>:" block of the edit commands' help.
std::string GenerateValidAttrStr(const AttrTable& table);
// Candidates for the attribute, then for its value.
Completion CompleteValidAttr(const AttrTable& table, const std::vector<std::string>& args,
                             const std::string& typed);
// Puts the existing ids in place of the "<DG_ID>" and "<PD_ID>" place holders.
void ReplaceExistIDs(AttrTable& table, const std::vector<std::string>& dg_ids,
                     const std::vector<std::string>& pd_ids);

}  // namespace dravoctl::common
