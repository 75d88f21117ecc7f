#include "zavro_agent/actions/archive/archive_files.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/utils/generic_status_update.h"

namespace zavro_agent::actions::archive {

std::optional<std::string> text_input(const json& action_config, const char* key) {
  if (!action_config.is_object()) return std::nullopt;
  const auto it = action_config.find(key);
  if (it == action_config.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ArchiveError(fmt::format("{} must be a text", key));
  std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

fs::path in_work_directory(const std::string& path) { return fs::current_path() / last_component(path); }

std::string errno_text(const std::string& what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

utils::UniqueFd open_input(const fs::path& path, bool no_follow, const std::string& display_name) {
  const int flags = O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  utils::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) throw ArchiveError(errno_text("Unable to open " + display_name, errno));
  return fd;
}

std::size_t read_some(int fd, char* buffer, std::size_t size, const std::string& display_name) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw ArchiveError(errno_text("Unable to read " + display_name, errno));
  }
}

void check_not_stopped() {
  if (utils::generic_status_update::GenericStatusUpdate::current().got_kill_from_server())
    throw ArchiveError("stopped: the server asked to end the action");
}

namespace {

locale_t utf8_locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

ScopedUtf8Names::ScopedUtf8Names() {
  if (const locale_t locale = utf8_locale()) previous_ = ::uselocale(locale);
}

ScopedUtf8Names::~ScopedUtf8Names() {
  if (previous_ != nullptr) ::uselocale(static_cast<locale_t>(previous_));
}

OutputFile::OutputFile(const fs::path& target) : display_(target.string()) {
  std::string name = target.filename().string();
  fs::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  if (name.empty() || name == "." || name == "..") throw ArchiveError(fmt::format("{} is a directory", display_));
  owned_directory_.reset(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owned_directory_) throw ArchiveError(errno_text("Unable to open the folder of " + display_, errno));
  directory_fd_ = owned_directory_.get();
  open_temporary(name);
}

OutputFile::OutputFile(int directory_fd, const std::string& name, const std::string& display)
    : directory_fd_(directory_fd), display_(display) {
  open_temporary(name);
}

void OutputFile::open_temporary(const std::string& name) {
  name_ = name;
  struct stat st {};
  if (::fstatat(directory_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    throw ArchiveError(fmt::format("{} is a directory", display_));
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      random = static_cast<unsigned long long>(::getpid()) * 1000 + static_cast<unsigned>(attempt);
    // Short enough for any name the target may have.
    temporary_name_ = fmt::format(".{}.{:012x}.part", name.substr(0, 200), random & 0xffffffffffffULL);
    fd_.reset(::openat(directory_fd_, temporary_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666));
    if (fd_) return;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  temporary_name_.clear();
  throw ArchiveError(errno_text("Unable to create " + display_, error));
}

OutputFile::~OutputFile() {
  if (!committed_ && !temporary_name_.empty()) {
    fd_.reset();
    if (::unlinkat(directory_fd_, temporary_name_.c_str(), 0) != 0)
      spdlog::warn("{}", errno_text("Unable to remove the partial file " + temporary_name_, errno));
  }
}

void OutputFile::write(std::string_view data) {
  if (const int error = utils::write_all(fd_.get(), data); error != 0)
    throw ArchiveError(errno_text("Unable to write " + display_, error));
}

void OutputFile::commit() {
  if (::close(fd_.release()) != 0) throw ArchiveError(errno_text("Unable to write " + display_, errno));
  if (::renameat(directory_fd_, temporary_name_.c_str(), directory_fd_, name_.c_str()) != 0)
    throw ArchiveError(errno_text("Unable to write " + display_, errno));
  committed_ = true;
}

}  // namespace zavro_agent::actions::archive
