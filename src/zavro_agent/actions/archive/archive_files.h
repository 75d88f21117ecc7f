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

#include "zavro_agent/utils/fs_utils.h"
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

// The output file of a command: written beside its target and renamed over
// it when complete (see AtomicFileWriter), with the permissions any new file
// gets. It is not flushed to disk one by one: an archive may hold many files.
class OutputFile : public utils::fs_utils::AtomicFileWriter {
 public:
  static constexpr Options OPTIONS{.mode = 0666, .exact_mode = false, .sync = false};
  explicit OutputFile(const fs::path& target) : AtomicFileWriter(target, OPTIONS) {}
  OutputFile(int directory_fd, const std::string& name, const std::string& display)
      : AtomicFileWriter(directory_fd, name, display, OPTIONS) {}
};

}  // namespace zavro_agent::actions::archive
