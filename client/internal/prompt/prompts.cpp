/*
 * Asks questions on a raw terminal and returns the answers as values or errors. Select and
 * MultiSelect share RunMenu, which refuses an empty list before touching the terminal and then
 * lets Menu loop over read key, change state, erase and redraw. Confirm and Input build on
 * ReadLine, which does its own echo because raw mode turns the terminal's off. A RawTerminal lives
 * for the length of one question, so the old settings return before the caller continues.
 */
#include "client/internal/prompt/prompts.h"

#include <algorithm>

#include "client/internal/prompt/raw_terminal.h"

namespace dravoctl::prompt {

namespace {

// Back to the first column, then clear from the cursor to the end of the screen.
constexpr char kClearBelow[] = "\r\x1b[J";

// Zero needs its own case, because terminals take a count of 0 in this sequence as 1.
std::string CursorUp(size_t lines) {
  return lines == 0 ? "" : "\x1b[" + std::to_string(lines) + "A";
}

// A menu drawn below its question, redrawn in place on every key.
class Menu {
 public:
  // Keeps references to the terminal and the options, so both must outlive the menu. At least one
  // row per page is enforced, since Draw divides by page_rows_.
  Menu(RawTerminal& terminal, std::string question, const std::vector<std::string>& options,
       size_t page_rows, bool marks)
      : terminal_(terminal), question_(std::move(question)), options_(options),
        page_rows_(std::max<size_t>(page_rows, 1)), marks_(marks), marked_(options.size(), false) {}

  // Until enter; the cursor's option is marks' answer without marks.
  Result<std::vector<size_t>> Run() {
    Draw();
    while (true) {
      const KeyPress k = terminal_.ReadKey();
      switch (k.key) {
        // Up and down wrap around the ends. The modulo and the size() - 1 here need a menu that is
        // not empty, which RunMenu ensures.
        case Key::kUp: cursor_ = cursor_ == 0 ? options_.size() - 1 : cursor_ - 1; break;
        case Key::kDown: cursor_ = (cursor_ + 1) % options_.size(); break;
        // Paging stops at the ends instead: with 10 options and 7 rows, right from 5 goes to 9 (12
        // is capped), and left from 5 goes to 0.
        case Key::kRight: cursor_ = std::min(cursor_ + page_rows_, options_.size() - 1); break;
        case Key::kLeft: cursor_ = cursor_ >= page_rows_ ? cursor_ - page_rows_ : 0; break;
        case Key::kChar:
          if (marks_ && k.ch == ' ') marked_[cursor_] = !marked_[cursor_];
          break;
        case Key::kEnter: return Finish();
        // Erased before returning, so an abandoned menu leaves nothing on the screen.
        case Key::kInterrupt: Erase(); return InterruptError();
        case Key::kEnd: Erase(); return EndOfInputError();
        default: break;
      }
      Erase();
      Draw();
    }
  }

 private:
  void Draw() {
    // Integer division finds the page's first row: with 7 rows and 10 options, cursor 9 gives
    // first 7 and last 10, so options 7 to 9 are shown.
    const size_t first = cursor_ / page_rows_ * page_rows_;
    const size_t last = std::min(first + page_rows_, options_.size());
    std::string text = "? " + question_ + "\n";
    for (size_t i = first; i < last; ++i) {
      text += i == cursor_ ? "> " : "  ";
      if (marks_) text += marked_[i] ? "[x] " : "[ ] ";
      text += options_[i] + "\n";
    }
    // The option rows plus the question line, here 3 + 1 = 4. Erase moves up by this count, so it
    // must match the newlines written.
    drawn_ = last - first + 1;
    terminal_.Write(text);
  }
  void Erase() { terminal_.Write(CursorUp(drawn_) + kClearBelow); }

  Result<std::vector<size_t>> Finish() {
    Erase();
    std::vector<size_t> chosen;
    // Without marks the answer is exactly one index, the cursor's; Select relies on this when it
    // takes front().
    if (!marks_) chosen.push_back(cursor_);
    for (size_t i = 0; marks_ && i < options_.size(); ++i)
      if (marked_[i]) chosen.push_back(i);
    std::string answer;
    for (size_t i : chosen) answer += (answer.empty() ? "" : ", ") + options_[i];
    // The erased menu is replaced by one line with the question and the chosen options, which
    // stays on the screen.
    terminal_.Write("? " + question_ + " " + answer + "\n");
    return chosen;
  }

  RawTerminal& terminal_;
  std::string question_;
  const std::vector<std::string>& options_;
  size_t page_rows_;
  bool marks_;
  std::vector<bool> marked_;
  size_t cursor_ = 0;
  size_t drawn_ = 0;
};

// One line typed after the question, echoed as it is typed.
Result<std::string> ReadLine(RawTerminal& terminal, const std::string& question) {
  terminal.Write(question);
  std::string line;
  while (true) {
    const KeyPress k = terminal.ReadKey();
    switch (k.key) {
      case Key::kChar:
        line += k.ch;
        terminal.Write(std::string(1, k.ch));
        break;
      case Key::kBackspace:
        if (!line.empty()) {
          line.pop_back();
          // Step back, overwrite with a space, step back again: a backspace alone moves the cursor
          // without removing the character. An empty line is left alone so the question is not
          // eaten.
          terminal.Write("\b \b");
        }
        break;
      case Key::kEnter: terminal.Write("\n"); return line;
      case Key::kInterrupt: terminal.Write("\n"); return InterruptError();
      case Key::kEnd: terminal.Write("\n"); return EndOfInputError();
      default: break;
    }
  }
}

Result<std::vector<size_t>> RunMenu(const std::string& message, const std::vector<std::string>& options,
                                    size_t page_rows, bool marks) {
  if (options.empty()) return EmptyMenuError();
  RawTerminal terminal;
  if (!terminal.active()) return NoTerminalError();
  return Menu(terminal, message, options, page_rows, marks).Run();
}

std::string Lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

Result<size_t> Select(const std::string& message, const std::vector<std::string>& options) {
  const Result<std::vector<size_t>> chosen = RunMenu(message, options, kDefaultPageRows, false);
  if (!chosen.ok()) return *chosen.error;
  return chosen.value.front();
}

Result<std::vector<size_t>> MultiSelect(const std::string& message,
                                        const std::vector<std::string>& options, size_t page_rows) {
  return RunMenu(message, options, page_rows, true);
}

Result<bool> Confirm(const std::string& message, bool default_answer) {
  RawTerminal terminal;
  if (!terminal.active()) return NoTerminalError();
  const std::string question = "? " + message + (default_answer ? " (Y/n) " : " (y/N) ");
  // Any other answer repeats the question; only a valid or empty answer, or a failed read, ends
  // the loop.
  while (true) {
    const Result<std::string> line = ReadLine(terminal, question);
    if (!line.ok()) return *line.error;
    const std::string answer = Lower(line.value);
    if (answer.empty()) return default_answer;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    terminal.Write("Answer yes or no.\n");
  }
}

Result<std::string> Input(const std::string& message, const std::string& default_answer) {
  RawTerminal terminal;
  if (!terminal.active()) return NoTerminalError();
  const Result<std::string> line = ReadLine(terminal, "? " + message + " ");
  if (!line.ok()) return line;
  return line.value.empty() ? default_answer : line.value;
}

Error EmptyMenuError() { return Error::Plain("no options to choose from"); }

}  // namespace dravoctl::prompt
