// A list as the client's messages show it: "[a b c]".
#pragma once

#include <string>
#include <vector>

namespace dravoctl::common {

std::string BracketList(const std::vector<std::string>& items);

}  // namespace dravoctl::common
