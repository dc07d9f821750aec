// Boxed tables of the list and describe pages: "│" between columns and at the crossings,
// "─" for lines, a line under the header and, when asked, between rows. Headers are shown in
// upper case with "_" (and "." not between digits or blanks) as blanks; with more than three
// rows the first header ends in the row count, "ID (4)". Numeric cells are right-aligned.
//
//   PrintTable({{"id", "state"}, {{Cell(0), Cell("OPTIMAL")}}}, 0, false);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/pkg/common/printable_text.h"

namespace dravoctl::dvoutput {

struct TableCell {
  std::string text;
  bool numeric = false;
};
// A text cell shows control characters as "?" (drive texts come from firmware).
inline TableCell Cell(const std::string& text) { return {common::PrintableText(text), false}; }
inline TableCell Cell(const char* text) { return {text, false}; }
inline TableCell Cell(std::int64_t number) { return {std::to_string(number), true}; }

struct Table {
  std::vector<std::string> headers;  // the row record's field names
  std::vector<std::vector<TableCell>> rows;
};

// Cells longer than row_char_limit (when above 0) are broken into lines at blanks.
std::string RenderTable(const Table& table, int row_char_limit, bool row_line);
void PrintTable(const Table& table, int row_char_limit, bool row_line);

// Characters as a terminal shows them: UTF-8 sequences count once.
size_t DisplayWidth(const std::string& text);

}  // namespace dravoctl::dvoutput
