/*
 * Switches standard input to raw mode, decodes its bytes into keys and puts the old settings back.
 * The constructor saves the settings, installs the handlers for ending signals and only then
 * changes the mode, so such a signal finds something to restore; the destructor undoes this in
 * reverse. The saved state is global because a signal handler gets no object, so only one
 * RawTerminal may live at a time.
 */
#include "client/internal/prompt/raw_terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

namespace dravoctl::prompt {

namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGQUIT, SIGHUP};
constexpr char kCtrlC = 0x03, kCtrlD = 0x04, kEscape = 0x1b, kDelete = 0x7f, kCtrlH = 0x08;

termios g_saved;  // for the signal handler
struct sigaction g_previous[std::size(kEndingSignals)];

void RestoreAndResignal(int signal_number) {
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  // With the default action back, the raised signal ends the process as it would have without this
  // handler.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void RestoreSignals() {
  for (size_t i = 0; i < std::size(kEndingSignals); ++i)
    ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
}

int ReadByte() {
  char c;
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // Through unsigned char, so byte 0xff comes back as 255 and not as the -1 for end or error.
    if (n == 1) return static_cast<unsigned char>(c);
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

RawTerminal::RawTerminal() {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
  struct sigaction action{};
  action.sa_handler = RestoreAndResignal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i)
    ::sigaction(kEndingSignals[i], &action, &g_previous[i]);
  termios raw = g_saved;
  // ISIG off makes Ctrl-C arrive as a byte. ICRNL off below leaves Enter as "\r", which is why
  // ReadKey accepts both line ends.
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~tcflag_t(ICRNL | IXON);
  // A read waits for one byte and has no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
  // The destructor does nothing when inactive, so the handlers have to be taken back here.
  if (!active_) RestoreSignals();
}

RawTerminal::~RawTerminal() {
  if (!active_) return;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  RestoreSignals();
}

KeyPress RawTerminal::ReadKey() {
  const int c = ReadByte();
  switch (c) {
    case -1:
    case kCtrlD: return {Key::kEnd};
    case kCtrlC: return {Key::kInterrupt};
    case '\r':
    case '\n': return {Key::kEnter};
    case kDelete:
    case kCtrlH: return {Key::kBackspace};
    case kEscape: break;
    default: return c >= 0x20 ? KeyPress{Key::kChar, char(c)} : KeyPress{Key::kOther};
  }
  // Arrow keys arrive as three bytes: escape, "[", "A" is up.
  if (ReadByte() != '[') return {Key::kOther};
  switch (ReadByte()) {
    case 'A': return {Key::kUp};
    case 'B': return {Key::kDown};
    case 'C': return {Key::kRight};
    case 'D': return {Key::kLeft};
    case -1: return {Key::kEnd};
    default: return {Key::kOther};
  }
}

void RawTerminal::Write(const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

Error InterruptError() { return Error::Plain("interrupt"); }
Error EndOfInputError() { return Error::Plain("end of input"); }
Error NoTerminalError() { return Error::Plain("standard input is not a terminal"); }

}  // namespace dravoctl::prompt
