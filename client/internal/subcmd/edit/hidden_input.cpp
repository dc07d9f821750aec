/*
 * Reads one line from the terminal while echo is off. ReadHiddenLine holds an EchoOff object,
 * whose constructor saves the settings and whose destructor puts them back on every return.
 * Signals that end the process skip destructors, so a handler restores the terminal from the
 * file-wide g_saved instead.
 */
#include "client/internal/subcmd/edit/hidden_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>

namespace dravoctl::subcmd {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

termios g_saved;  // the terminal's settings while echo is off, for the signal handler

void RestoreAndResignal(int signal_number) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  // With the default action back, raising the signal again ends the process by that signal, so its
  // parent sees the true cause.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Echo off for the object's life.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    struct sigaction action{};
    action.sa_handler = RestoreAndResignal;
    sigemptyset(&action.sa_mask);
    // Handlers go in after g_saved is filled and before echo goes off, so no signal finds echo off
    // without a handler.
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &action, &previous_[i]);
    termios quiet = g_saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // Still echoes the Enter key, so later output starts on a new line.
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    if (!active_) RestoreSignals();
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    RestoreSignals();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool active() const { return active_; }

 private:
  void RestoreSignals() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }

  struct sigaction previous_[std::size(kEndingSignals)] {};
  bool active_ = false;
};

}  // namespace

Result<std::string> ReadHiddenLine(const std::string& prompt) {
  const EchoOff echo_off;
  // Standard output holds the page or the JSON record alone.
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  if (!echo_off.active()) return Error::Plain("standard input is not a terminal");
  std::string line;
  char c;
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Plain("read error");
    // End of input also ends the line, so the result may be empty; the caller must check.
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace dravoctl::subcmd
