/*
 * Joins texts with single blanks inside square brackets; an empty list gives "[]".
 */
#include "client/pkg/common/text_list.h"

namespace dravoctl::common {

std::string BracketList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += ' ';
    text += items[i];
  }
  return text + "]";
}

}  // namespace dravoctl::common
