// Texts a drive, an event or a caller brings in, made safe for a terminal or a log: a model,
// serial or NQN is whatever the firmware reports, a device name whatever the caller typed,
// and a control character in it could move the cursor, rewrite a line or send the terminal
// a command. Logs and result lines get the same controls escaped, so a line end in a word
// cannot start a line of its own. Client and server share it.
//
//   PrintableText("Model\x1b[2J")  // "Model?[2J"
//   LoggedText("1\n[FATAL]")       // "1\\n[FATAL]"
#pragma once

#include <string>
#include <string_view>

namespace dvapi {

// Each C0 control (0x00-0x1f, 0x7f) and each C1 control (U+0080-U+009F in UTF-8, or a
// lone byte 0x80-0x9f outside a UTF-8 sequence) becomes "?"; everything else is kept.
std::string PrintableText(std::string_view text);
// The same controls written as escapes: "\n", "\r", "\t", else "\xhh" for each of their bytes.
std::string LoggedText(std::string_view text);

}  // namespace dvapi
