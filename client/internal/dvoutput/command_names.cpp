/*
 * Derives the names that result lines show for a command from its own name and its parent's,
 * changing only copies.
 */
#include "client/internal/dvoutput/command_names.h"

#include <cctype>

#include "client/internal/cli/command.h"

namespace dravoctl::dvoutput {

std::string TitleCase(const std::string& text) {
  std::string titled = text;
  bool word_start = true;
  for (char& c : titled) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (word_start && std::isalpha(u)) c = static_cast<char>(std::toupper(u));
    // Bytes from 0x80 up count as part of a word, so a letter after a non-ASCII UTF-8 character
    // keeps its case.
    word_start = !(std::isalnum(u) || c == '_' || u >= 0x80);
  }
  return titled;
}

std::string CommandTitle(const cli::Command& command) {
  return TitleCase(command.parent() ? command.parent()->Name() : command.Name());
}

std::string ComponentType(const cli::Command& command) {
  std::string name = command.Name();
  // The count stops the change after three: "a_b_c_d_e" gives "a b c d_e".
  int replaced = 0;
  for (char& c : name)
    if (c == '_' && replaced < 3) {
      c = ' ';
      ++replaced;
    }
  return name;
}

}  // namespace dravoctl::dvoutput
