// Glob expansion of shell-style patterns for the commands that take file
// patterns (file information, upload, archives). Each path component is
// matched on its own with fnmatch ("*", "?", "[...]"); a component that is
// exactly "**" stands for any number of directories, none included. Names
// that start with a dot are matched only by a component that starts with a
// dot, and "**" never enters them. "**" does not descend into linked
// directories, so a link loop cannot make the walk endless.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zavro_agent::utils::glob_utils {

namespace fs = std::filesystem;

struct GlobResult {
  // The matches in the order the file system lists them, written as the
  // pattern produced them: relative for a relative pattern, and a directory
  // matched by a final "**" ends with "/".
  std::vector<std::string> matches;
  bool truncated = false;  // a match beyond the limit turned up (and the walk stopped there)
};

// True when the text holds a wildcard character ("*", "?" or "[").
bool has_magic(std::string_view text);

// Expands the pattern. A relative pattern is taken against base_directory
// (the process's working directory is never used). At most limit matches are
// returned; the walk stops at the first match beyond it. Directories that
// cannot be read are passed over.
GlobResult glob(const std::string& pattern, const fs::path& base_directory, std::size_t limit);

}  // namespace zavro_agent::utils::glob_utils
