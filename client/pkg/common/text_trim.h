// Trimming of texts from the server and from files.
#pragma once

#include <string>

namespace dravoctl::common {

// Without trailing blanks (spaces only), as the server pads model and serial texts.
std::string TrimTrailingBlanks(const std::string& text);
// Without white space (blank, tab, line ends, form feed, vertical tab) at either end.
std::string TrimSpace(const std::string& text);

}  // namespace dravoctl::common
