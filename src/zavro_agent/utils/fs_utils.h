// File-system plumbing shared by the whole agent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::utils::fs_utils {

namespace fs = std::filesystem;

// Creates the directory with all missing parents and says so on standard output.
void create_directory_if_not_exists(const fs::path& directory);

// Creates the directory (and parents) with the given mode when missing; an
// existing directory gets the mode too. Throws std::system_error on failure.
void ensure_private_directory(const fs::path& directory, mode_t mode = 0700);

// A failure of a file write; what() is the whole text ("Unable to write
// {file}: {reason}"), code() the errno behind it.
class FileWriteError : public std::system_error {
 public:
  FileWriteError(int error, std::string text)
      : std::system_error(error, std::generic_category()), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The folder opened for the *at calls below (O_DIRECTORY). Throws
// FileWriteError ("Unable to open the folder {folder}: {reason}").
UniqueFd open_folder(const fs::path& folder);

// Removes the entry `name` of the open folder unless it is a directory: a link
// goes itself, never what it points to. False when nothing was there. Throws
// FileWriteError ("Unable to remove {display}: {reason}").
bool remove_file_at(int folder_fd, const std::string& name, const std::string& display);

// Renames the entry `from` of the open folder to `to` in the same folder,
// replacing what stands at `to` (a link there is replaced, never followed).
// Both are plain names. Throws FileWriteError ("Unable to move {display}: ...").
void rename_at(int folder_fd, const std::string& from, const std::string& to, const std::string& display);

// A file written in blocks under a temporary name in the folder of its
// target, and renamed over the target by commit(): the target keeps its old
// content (or stays absent) until the new one is complete, and a link at the
// target's name is replaced, never followed. The temporary file is always
// created anew (O_EXCL, O_NOFOLLOW) and written only through the descriptor
// held here. Without commit() it is removed. Every failure is a FileWriteError.
class AtomicFileWriter {
 public:
  struct Options {
    // The permissions of the finished file.
    mode_t mode = 0600;
    // True: the file gets exactly `mode` on commit and is private to the
    // owner until then. False: it is created with `mode` less the umask, as
    // any new file.
    bool exact_mode = true;
    // Flush the content to disk before the rename, so that after a crash the
    // name holds the old or the whole new content.
    bool sync = true;
    // Empty: the temporary file gets a hidden name of its own. Otherwise its
    // name is the target's name followed by this suffix, fixed so that what an
    // interrupted earlier writer left there is found: a regular file of that
    // name is removed first; a link or anything else there is an error and is
    // never followed.
    std::string_view temporary_suffix{};
    // Opens the temporary file for reading too, so that its content can be
    // checked (a digest, say) through fd() before commit.
    bool readable = false;
  };

  // The target path; its folder must exist. A folder at the target is an error.
  explicit AtomicFileWriter(const fs::path& target) : AtomicFileWriter(target, Options{}) {}
  AtomicFileWriter(const fs::path& target, Options options);
  // The entry `name` inside the open folder directory_fd (borrowed: it must
  // stay open until commit or destruction); display names the target in errors.
  AtomicFileWriter(int directory_fd, const std::string& name, const std::string& display, Options options);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // The temporary file (for a library that writes to a descriptor itself).
  int fd() const { return fd_.get(); }
  void write(std::string_view data);
  // The bytes written so far.
  uint64_t size() const;
  // Drops what was written; writing starts again at the beginning.
  void truncate();
  // Flushes and closes the temporary file and renames it over the target.
  void commit();
  // The same under another name in the target's folder (a plain name, not a
  // path), for content whose name is known only once it is complete.
  void commit_as(const std::string& name);

 private:
  void open_temporary();

  UniqueFd owned_directory_;
  int directory_fd_ = -1;
  std::string name_;
  std::string temporary_name_;
  std::string display_;
  Options options_;
  UniqueFd fd_;
  bool committed_ = false;
};

// Replaces the file's content as one step: a temporary file in the same folder
// is written, flushed to disk and renamed over the target, so a reader sees the
// old or the new content and never a part. The file gets exactly the mode.
// Throws std::system_error (a FileWriteError) on failure.
void write_file_atomic(const fs::path& path, const std::string& content, mode_t mode = 0600);

// The whole file, or nothing when it is not a regular file or cannot be read.
std::optional<std::string> read_file(const fs::path& path);

}  // namespace zavro_agent::utils::fs_utils
