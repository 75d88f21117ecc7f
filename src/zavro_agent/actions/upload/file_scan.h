// One pass over a file in fixed-size blocks: its size, SHA-1 digest and,
// when asked, the character set a statistical detector sees in it. Memory use
// does not grow with the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zavro_agent::actions::upload {

namespace fs = std::filesystem;

struct FileScan {
  std::uint64_t size = 0;
  std::string sha1;  // raw digest, 20 bytes
  // Lower-case encoding name ("ascii", "utf-8", "windows-1252", ...); none
  // when the detector found none or was not asked.
  std::optional<std::string> charset;
  std::optional<std::string> charset_error;  // the detector failed (the scan itself went on)
};

// Reads the regular file once. Throws std::system_error when it cannot be
// opened or read.
FileScan scan_file(const fs::path& path, bool detect_charset);

// The character set of a text held in memory (same detector and names).
std::optional<std::string> detect_charset(std::string_view data);

}  // namespace zavro_agent::actions::upload
