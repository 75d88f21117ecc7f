#include "zavro_agent/utils/fs_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <system_error>

#include "zavro_agent/utils/unique_fd.h"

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
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream s;
  s << std::hex << rng();
  return s.str();
}
}  // namespace

void write_file_atomic(const fs::path& path, const std::string& content, mode_t mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + random_suffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp.string());
  const UniqueFd closer(fd);
  auto fail = [&](const char* what) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + path.string());
  };
  if (::fchmod(fd, mode) != 0) fail("cannot set the mode of");
  if (const int error = write_all(fd, content)) {
    errno = error;
    fail("cannot write");
  }
  if (::fsync(fd) != 0) fail("cannot flush");
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot replace");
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
