/*
 * Lays a table out as one text before any of it is written. RenderTable first shapes the headers
 * and wraps the cells, widening the columns as it goes, and only then draws, since the last row
 * can still widen a column. Widths are counted in characters, not bytes, so that UTF-8 text does
 * not push the bars out of line.
 */
#include "client/internal/dvoutput/table.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace dravoctl::dvoutput {

namespace {

constexpr char kBar[] = "│";
constexpr char kLine[] = "─";

// isdigit is undefined for a negative char, hence the cast.
bool DigitOrBlank(char c) { return c == ' ' || std::isdigit(static_cast<unsigned char>(c)); }

std::string HeaderText(const std::string& name) {
  std::string text;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A dot stays only between digits or blanks: "size 4.0" gives "SIZE 4.0", while "drive.id"
    // gives "DRIVE ID".
    const bool kept_dot = c == '.' && i > 0 && i + 1 < name.size() && DigitOrBlank(name[i - 1]) &&
                          DigitOrBlank(name[i + 1]);
    if (c == '_' || (c == '.' && !kept_dot))
      text += ' ';
    else
      text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// The bytes of the first `n` characters.
size_t BytesOf(const std::string& text, size_t n) {
  size_t i = 0;
  // Passes a lead byte, then its continuation bytes (10xxxxxx), so that a cut does not fall inside
  // a character.
  for (size_t chars = 0; i < text.size() && chars < n; ++chars) do
      ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80);
  return i;
}

std::vector<std::string> Wrap(const std::string& text, size_t limit) {
  // A limit of 0 must leave here: BytesOf would cut nothing and the loop on long words would not
  // end.
  if (limit == 0 || DisplayWidth(text) <= limit) return {text};
  std::vector<std::string> lines;
  std::string line;
  size_t start = 0;
  // "aa bbbb c" at limit 3 gives "aa", "bbb" and "b c": the rest of a broken word shares its line
  // with the next word.
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    start = end + 1;
    while (DisplayWidth(word) > limit) {  // a word longer than a line is broken
      if (!line.empty()) lines.push_back(std::move(line));
      line.clear();
      const size_t cut = BytesOf(word, limit);
      lines.push_back(word.substr(0, cut));
      word.erase(0, cut);
    }
    if (line.empty())
      line = word;
    else if (DisplayWidth(line) + 1 + DisplayWidth(word) <= limit)
      line += " " + word;
    else {
      lines.push_back(std::move(line));
      line = word;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string Repeat(const char* piece, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += piece;
  return text;
}

std::string Padded(const std::string& text, size_t width, bool right) {
  // width must be at least the text's own, or the unsigned difference wraps; RenderTable's widths
  // are maxima over the lines it pads.
  const std::string fill(width - DisplayWidth(text), ' ');
  return right ? fill + text : text + fill;
}

}  // namespace

size_t DisplayWidth(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string RenderTable(const Table& table, int row_char_limit, bool row_line) {
  const size_t columns = table.headers.size();
  std::vector<TableCell> header;
  for (size_t c = 0; c < columns; ++c) header.push_back(Cell(HeaderText(table.headers[c])));
  // Added before the widths are measured, so the first column has room for the count.
  if (!header.empty() && table.rows.size() > 3)
    header[0].text += " (" + std::to_string(table.rows.size()) + ")";

  const size_t limit = row_char_limit > 0 ? size_t(row_char_limit) : 0;
  // Each row as its cells' lines.
  std::vector<std::vector<std::vector<std::string>>> rows;
  std::vector<size_t> widths(columns, 0);
  for (size_t c = 0; c < columns; ++c) widths[c] = DisplayWidth(header[c].text);
  for (const auto& row : table.rows) {
    std::vector<std::vector<std::string>> cells;
    for (size_t c = 0; c < columns; ++c) {
      // A row shorter than the headers is filled up with empty cells; cells beyond the headers are
      // not shown.
      cells.push_back(Wrap(c < row.size() ? row[c].text : "", limit));
      for (const std::string& line : cells.back())
        widths[c] = std::max(widths[c], DisplayWidth(line));
    }
    rows.push_back(std::move(cells));
  }

  std::string rule = kBar;
  // Two more for the blank on either side of a cell.
  for (size_t w : widths) rule += Repeat(kLine, w + 2) + kBar;
  rule += "\n";
  auto render_row = [&](const std::vector<std::vector<std::string>>& cells,
                        const std::vector<TableCell>* source) {
    // Starts at 1, since Wrap returns no lines for a text of blanks alone that exceeds the limit.
    size_t height = 1;
    for (const auto& lines : cells) height = std::max(height, lines.size());
    std::string text;
    for (size_t l = 0; l < height; ++l) {
      text += kBar;
      for (size_t c = 0; c < columns; ++c) {
        const std::string& line = l < cells[c].size() ? cells[c][l] : "";
        // The header row passes no source and so stays left-aligned.
        const bool right = source && c < source->size() && (*source)[c].numeric;
        text += " " + Padded(line, widths[c], right) + " " + kBar;
      }
      text += "\n";
    }
    return text;
  };

  std::vector<std::vector<std::string>> header_cells;
  for (const TableCell& h : header) header_cells.push_back({h.text});
  std::string text = rule + render_row(header_cells, nullptr) + rule;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0 && row_line) text += rule;
    text += render_row(rows[r], &table.rows[r]);
  }
  return text + rule;
}

void PrintTable(const Table& table, int row_char_limit, bool row_line) {
  std::fputs(RenderTable(table, row_char_limit, row_line).c_str(), stdout);
}

}  // namespace dravoctl::dvoutput
