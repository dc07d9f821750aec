// The terminal on standard input in raw mode for the life of the object: keys come one at
// a time without echo, and Ctrl-C arrives as a key instead of a signal. The saved settings
// come back on every way out: the object's end, and a signal that ends the process.
#pragma once

#include <string>

#include "client/pkg/common/error.h"

namespace dravoctl::prompt {

enum class Key { kChar, kEnter, kUp, kDown, kLeft, kRight, kBackspace, kInterrupt, kEnd, kOther };

struct KeyPress {
  Key key = Key::kOther;
  char ch = 0;  // for kChar
};

class RawTerminal {
 public:
  RawTerminal();
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Whether standard input is a terminal now in raw mode.
  bool active() const { return active_; }
  KeyPress ReadKey();
  // Written and flushed at once.
  void Write(const std::string& text);

 private:
  bool active_ = false;
};

// The prompt module's errors: an interrupt (Ctrl-C), the end of input, no terminal.
Error InterruptError();
Error EndOfInputError();
Error NoTerminalError();

}  // namespace dravoctl::prompt
