// File-system plumbing shared by the whole agent.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zavro_agent::utils::fs_utils {

namespace fs = std::filesystem;

// Creates the directory with all missing parents and says so on standard output.
void create_directory_if_not_exists(const fs::path& directory);

// Creates the directory (and parents) with the given mode when missing; an
// existing directory gets the mode too. Throws std::system_error on failure.
void ensure_private_directory(const fs::path& directory, mode_t mode = 0700);

// Replaces the file's content as one step: a temporary file in the same folder
// is written, flushed to disk and renamed over the target, so a reader sees the
// old or the new content and never a part. Throws std::system_error on failure.
void write_file_atomic(const fs::path& path, const std::string& content, mode_t mode = 0600);

// The whole file, or nothing when it is not a regular file or cannot be read.
std::optional<std::string> read_file(const fs::path& path);

}  // namespace zavro_agent::utils::fs_utils
