// How result lines name a command: "Create physical drive ...".
#pragma once

#include <string>

namespace dravoctl::cli {
class Command;
}

namespace dravoctl::dvoutput {

// Every word's first letter upper-cased; a word begins after any character that is not a
// letter, a digit or "_" ("create" -> "Create", "physical_drive" -> "Physical_drive").
std::string TitleCase(const std::string& text);
// The parent's name in title case (the program name for a verb).
std::string CommandTitle(const cli::Command& command);
// The command's name with its first three underscores as blanks.
std::string ComponentType(const cli::Command& command);

}  // namespace dravoctl::dvoutput
