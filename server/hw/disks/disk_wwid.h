// The WWID text of a disk, chosen among the device identification
// designators it reports for the device itself, and the comparison of a
// disk's text with an identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Visit the designators in the order Windows returns them; each one taken
// replaces the text taken before.
class WwidChooser {
 public:
  // One designator: its STORAGE_IDENTIFIER type and bytes.
  void visit(std::uint32_t type, std::string_view bytes);

  bool taken() const { return last_type_.has_value(); }
  // At most 255 characters.
  const std::string& text() const { return text_; }

 private:
  void take(std::uint32_t type, std::string text);

  std::string text_;
  std::optional<std::uint32_t> last_type_;
};

// True when a disk's WWID text and a wanted identity name the same disk:
// equal; equal after the first character when the disk text begins with 'i';
// or equal to the disk text without its first 12 characters.
bool wwid_equal(const std::string& disk_text, const std::string& wanted);
