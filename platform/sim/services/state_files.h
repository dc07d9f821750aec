// Files of the machine's own state below its root: the service database, the
// registry, the event log, the key-encryption key. Every call reads the root
// afresh, so a test that points DRAVO_SIM_ROOT elsewhere gets a new machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// <root>/<part>, created when absent with the given permissions.
std::filesystem::path state_dir(std::string_view part, mode_t mode = 0755);

// Replaces the file's content at once (a sibling temporary renamed over it), so a
// reader in another process sees the old or the new content whole. 0 or -errno.
int replace_file(const std::filesystem::path& file, std::string_view content, mode_t mode = 0644);

// 0 and the whole content, or -errno (-ENOENT for a missing file).
int read_file(const std::filesystem::path& file, std::string& content);

// Appends one line (a line feed is added) in a single write. 0 or -errno.
int append_line(const std::filesystem::path& file, std::string_view line);

// Byte fields of the state files are kept as lower-case hex text.
std::string hex_text(const std::vector<std::uint8_t>& bytes);
// The bytes of a hex text; a trailing odd digit or a non-hex pair ends it.
std::vector<std::uint8_t> hex_bytes(std::string_view text);

}  // namespace sim
