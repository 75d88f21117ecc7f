#include "zavro_agent/utils/fs_utils.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include <spdlog/spdlog.h>

namespace zavro_agent::utils::fs_utils {

void create_directory_if_not_exists(const fs::path& directory) {
  if (!fs::exists(directory)) {
    fs::create_directories(directory);
    std::cout << "The directory '" << directory.string() << "' has been created." << std::endl;
  } else {
    std::cout << "The directory '" << directory.string() << "' already exists." << std::endl;
  }
}

void ensure_private_directory(const fs::path& directory, mode_t mode) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) throw std::system_error(ec, "cannot create " + directory.string());
  if (::chmod(directory.c_str(), mode) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot chmod " + directory.string());
}

namespace {

std::string error_text(const std::string& what, int error) {
  return what + ": " + std::generic_category().message(error);
}

[[noreturn]] void fail(const std::string& what, int error) { throw FileWriteError(error, error_text(what, error)); }

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// What stands at the name in the folder, without following a link: 0 when nothing.
mode_t type_at(int folder_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

}  // namespace

UniqueFd open_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail("Unable to open the folder " + folder.string(), errno);
  return fd;
}

bool remove_file_at(int folder_fd, const std::string& name, const std::string& display) {
  if (::unlinkat(folder_fd, name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  fail("Unable to remove " + display, errno);
}

void rename_at(int folder_fd, const std::string& from, const std::string& to, const std::string& display) {
  if (!is_plain_name(from) || !is_plain_name(to)) fail("Unable to move " + display, EINVAL);
  if (::renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) != 0) fail("Unable to move " + display, errno);
}

AtomicFileWriter::AtomicFileWriter(const fs::path& target, Options options)
    : name_(target.filename().string()), display_(target.string()), options_(std::move(options)) {
  if (!is_plain_name(name_)) throw FileWriteError(EISDIR, display_ + " is a directory");
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  owned_directory_.reset(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owned_directory_) fail("Unable to open the folder of " + display_, errno);
  directory_fd_ = owned_directory_.get();
  open_temporary();
}

AtomicFileWriter::AtomicFileWriter(int directory_fd, const std::string& name, const std::string& display,
                                   Options options)
    : directory_fd_(directory_fd), name_(name), display_(display), options_(std::move(options)) {
  if (!is_plain_name(name_)) throw FileWriteError(EISDIR, display_ + " is a directory");
  open_temporary();
}

void AtomicFileWriter::open_temporary() {
  struct stat st {};
  if (::fstatat(directory_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    throw FileWriteError(EISDIR, display_ + " is a directory");
  const mode_t create_mode = options_.exact_mode ? 0600 : options_.mode;
  const int flags = (options_.readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (!options_.temporary_suffix.empty()) {
    const std::string fixed = name_ + std::string(options_.temporary_suffix);
    if (!is_plain_name(fixed)) fail("Unable to create " + display_, EINVAL);
    switch (type_at(directory_fd_, fixed)) {
      case 0:
        break;
      case S_IFREG:
        // Left by an interrupted earlier writer.
        if (::unlinkat(directory_fd_, fixed.c_str(), 0) != 0 && errno != ENOENT)
          fail("Unable to remove the partial file " + fixed + " of " + display_, errno);
        break;
      case S_IFLNK:
        throw FileWriteError(ELOOP, "Unable to create " + display_ + ": a link stands at " + fixed +
                                        " and is not followed");
      default:
        throw FileWriteError(EEXIST, "Unable to create " + display_ + ": " + fixed + " is not a regular file");
    }
    // O_EXCL: whatever came to stand at the name since is never written through.
    fd_.reset(::openat(directory_fd_, fixed.c_str(), flags, create_mode));
    if (!fd_) fail("Unable to create " + display_ + " (" + fixed + ")", errno);
    temporary_name_ = fixed;
    return;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      random = static_cast<unsigned long long>(::getpid()) * 1000 + static_cast<unsigned>(attempt);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%012llx", random & 0xffffffffffffULL);
    // Short enough for any name the target may have.
    temporary_name_ = "." + name_.substr(0, 200) + "." + suffix + ".part";
    fd_.reset(::openat(directory_fd_, temporary_name_.c_str(), flags, create_mode));
    if (fd_) return;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  temporary_name_.clear();
  fail("Unable to create " + display_, error);
}

AtomicFileWriter::~AtomicFileWriter() {
  if (committed_ || temporary_name_.empty()) return;
  fd_.reset();
  if (::unlinkat(directory_fd_, temporary_name_.c_str(), 0) != 0)
    spdlog::warn("{}", error_text("Unable to remove the partial file " + temporary_name_, errno));
}

void AtomicFileWriter::write(std::string_view data) {
  if (committed_ || !fd_) fail("Unable to write " + display_, EBADF);
  if (const int error = write_all(fd_.get(), data); error != 0) fail("Unable to write " + display_, error);
}

uint64_t AtomicFileWriter::size() const {
  if (committed_ || !fd_) fail("Unable to write " + display_, EBADF);
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) fail("Unable to write " + display_, errno);
  return static_cast<uint64_t>(st.st_size);
}

void AtomicFileWriter::truncate() {
  if (committed_ || !fd_) fail("Unable to write " + display_, EBADF);
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) fail("Unable to write " + display_, errno);
}

void AtomicFileWriter::commit() { commit_as(name_); }

void AtomicFileWriter::commit_as(const std::string& name) {
  if (committed_ || !fd_) fail("Unable to write " + display_, EBADF);
  if (!is_plain_name(name)) fail("Unable to write " + name, EINVAL);
  if (name != name_) display_ = name;
  if (options_.exact_mode && ::fchmod(fd_.get(), options_.mode) != 0) fail("Unable to write " + display_, errno);
  if (options_.sync && ::fsync(fd_.get()) != 0) fail("Unable to write " + display_, errno);
  // Only the file written here is renamed: in a folder where others may write,
  // something else (a link, say) could have taken the temporary name since.
  struct stat written {}, named {};
  if (::fstat(fd_.get(), &written) != 0) fail("Unable to write " + display_, errno);
  if (::fstatat(directory_fd_, temporary_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != written.st_dev || named.st_ino != written.st_ino)
    throw FileWriteError(ESTALE, "Unable to write " + display_ + ": its temporary file " + temporary_name_ +
                                     " was replaced by something else, which is not used");
  if (::close(fd_.release()) != 0) fail("Unable to write " + display_, errno);
  if (::renameat(directory_fd_, temporary_name_.c_str(), directory_fd_, name.c_str()) != 0)
    fail("Unable to write " + display_, errno);
  committed_ = true;
}

void write_file_atomic(const fs::path& path, const std::string& content, mode_t mode) {
  AtomicFileWriter file(path, {.mode = mode, .exact_mode = true, .sync = true});
  file.write(content);
  file.commit();
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

}  // namespace zavro_agent::utils::fs_utils
