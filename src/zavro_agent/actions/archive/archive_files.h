// File plumbing shared by the archive commands (zip, unzip, gzip, gunzip):
// their inputs, the restricted form's reduction of paths to the work
// directory, reading a source file, and the output file that appears under
// its name only when it is complete.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::actions::archive {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Size of the blocks the commands read and write: memory stays the same
// whatever the size of the files.
inline constexpr std::size_t IO_BLOCK_SIZE = 256 * 1024;

// A failure of an archive command; its text becomes the action's message.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text under key; nothing when it is missing, null or empty. Any other
// kind of value is an ArchiveError ("{key} must be a text").
std::optional<std::string> text_input(const json& action_config, const char* key);

// The text after the last "/" ("" for a path that ends in "/").
std::string last_component(const std::string& path);
// The restricted form of a path: its last component in the current directory.
fs::path in_work_directory(const std::string& path);

// "{what}: {strerror(error)}".
std::string errno_text(const std::string& what, int error);

// Opens a source for reading; with no_follow a link at the path is refused.
// ArchiveError on failure.
utils::UniqueFd open_input(const fs::path& path, bool no_follow, const std::string& display_name);
// Reads up to size bytes, resuming after interruptions; 0 at the end.
std::size_t read_some(int fd, char* buffer, std::size_t size, const std::string& display_name);

// Ends the work early once the server asked the action to stop (the status
// reporter's kill event): an ArchiveError, so partial outputs are removed
// before the process is ended.
void check_not_stopped();

// Names inside archives are UTF-8 and the agent's file names are taken as
// UTF-8: while it lives, the archive library converts names between the two
// without loss. Only the calling thread's locale changes.
class ScopedUtf8Names {
 public:
  ScopedUtf8Names();
  ~ScopedUtf8Names();
  ScopedUtf8Names(const ScopedUtf8Names&) = delete;
  ScopedUtf8Names& operator=(const ScopedUtf8Names&) = delete;

 private:
  void* previous_ = nullptr;  // the thread's locale before (a locale_t)
};

// True when both describe the same file (device and inode).
inline bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A file written under a temporary name in the folder of its target and
// renamed over the target by commit(): the target holds its old content (or
// is absent) until the new one is complete, and a link at the target's name
// is replaced, never followed. Without commit() the temporary file is removed.
class OutputFile {
 public:
  // The target path; its folder must exist. A folder at the target is an error.
  explicit OutputFile(const fs::path& target);
  // The entry `name` inside the open folder directory_fd (borrowed: it must
  // stay open until commit or destruction); display names the target in errors.
  OutputFile(int directory_fd, const std::string& name, const std::string& display);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_.get(); }
  void write(std::string_view data);
  // Closes the temporary file and renames it over the target.
  void commit();

 private:
  void open_temporary(const std::string& name);

  utils::UniqueFd owned_directory_;
  int directory_fd_ = -1;
  std::string name_;
  std::string temporary_name_;
  std::string display_;
  utils::UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace zavro_agent::actions::archive
