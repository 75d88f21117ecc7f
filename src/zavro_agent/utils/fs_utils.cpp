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

}  // namespace

AtomicFileWriter::AtomicFileWriter(const fs::path& target, Options options)
    : name_(target.filename().string()), display_(target.string()), options_(options) {
  if (!is_plain_name(name_)) throw FileWriteError(EISDIR, display_ + " is a directory");
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  owned_directory_.reset(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owned_directory_) fail("Unable to open the folder of " + display_, errno);
  directory_fd_ = owned_directory_.get();
  open_temporary();
}

AtomicFileWriter::AtomicFileWriter(int directory_fd, const std::string& name, const std::string& display,
                                   Options options)
    : directory_fd_(directory_fd), name_(name), display_(display), options_(options) {
  if (!is_plain_name(name_)) throw FileWriteError(EISDIR, display_ + " is a directory");
  open_temporary();
}

void AtomicFileWriter::open_temporary() {
  struct stat st {};
  if (::fstatat(directory_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    throw FileWriteError(EISDIR, display_ + " is a directory");
  const mode_t create_mode = options_.exact_mode ? 0600 : options_.mode;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      random = static_cast<unsigned long long>(::getpid()) * 1000 + static_cast<unsigned>(attempt);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%012llx", random & 0xffffffffffffULL);
    // Short enough for any name the target may have.
    temporary_name_ = "." + name_.substr(0, 200) + "." + suffix + ".part";
    fd_.reset(::openat(directory_fd_, temporary_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       create_mode));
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

void AtomicFileWriter::commit() { commit_as(name_); }

void AtomicFileWriter::commit_as(const std::string& name) {
  if (committed_ || !fd_) fail("Unable to write " + display_, EBADF);
  if (!is_plain_name(name)) fail("Unable to write " + name, EINVAL);
  if (name != name_) display_ = name;
  if (options_.exact_mode && ::fchmod(fd_.get(), options_.mode) != 0) fail("Unable to write " + display_, errno);
  if (options_.sync && ::fsync(fd_.get()) != 0) fail("Unable to write " + display_, errno);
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
