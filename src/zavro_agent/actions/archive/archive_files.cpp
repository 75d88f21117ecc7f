#include "zavro_agent/actions/archive/archive_files.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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

}  // namespace zavro_agent::actions::archive
