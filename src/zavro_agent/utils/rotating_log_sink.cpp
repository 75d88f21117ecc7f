#include "zavro_agent/utils/rotating_log_sink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/common.h>

#include "zavro_agent/utils/thread_name.h"
#include "zavro_agent/utils/time_utils.h"

namespace zavro_agent::utils::rotating_log_sink {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Never follows a symbolic link, so a link planted in the log folder cannot
// redirect the agent's writes to another file.
UniqueFd open_or_throw(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, LOG_FILE_MODE));
  if (!fd) throw_errno("cannot open " + path.string());
  return fd;
}

UniqueFd open_log_file(const fs::path& path) { return open_or_throw(path, O_WRONLY | O_APPEND); }

class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw_errno("cannot lock the log file");
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    default:
      return "CRITICAL";
  }
}

std::string format_line(const spdlog::details::log_msg& msg, bool with_thread_name) {
  std::string line = time_utils::log_timestamp(msg.time);
  line += fmt::format(" {:<8} ", level_name(msg.level));
  if (with_thread_name) {
    line += current_thread_name();
    line += ' ';
  }
  line.append(msg.payload.data(), msg.payload.size());
  line += '\n';
  return line;
}

RotatingLogSink::RotatingLogSink(fs::path file, bool with_thread_name, std::uintmax_t max_bytes, int backup_count)
    : file_(std::move(file)), with_thread_name_(with_thread_name), max_bytes_(max_bytes), backup_count_(backup_count) {
  if (backup_count_ < 1) throw std::invalid_argument("a rotating log needs at least one backup");
  lock_fd_ = open_or_throw(file_.string() + ".lock", O_RDWR);
  fd_ = open_log_file(file_);
}

RotatingLogSink::~RotatingLogSink() = default;

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  write_record(format_line(msg, with_thread_name_));
}

void RotatingLogSink::write_record(const std::string& line) {
  FileLock lock(lock_fd_.get());
  reopen_if_rotated_away();
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw_errno("cannot stat " + file_.string());
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  // An empty file is never rotated: a record longer than the limit then
  // stands alone in its file instead of pushing empty backups around.
  if (size > 0 && size + line.size() >= max_bytes_) rotate();
  if (const int error = write_all(fd_.get(), line)) throw spdlog::spdlog_ex("cannot write " + file_.string(), error);
}

void RotatingLogSink::reopen_if_rotated_away() {
  struct stat open_st {};
  struct stat path_st {};
  if (::fstat(fd_.get(), &open_st) != 0) throw_errno("cannot stat " + file_.string());
  if (::stat(file_.c_str(), &path_st) == 0 && path_st.st_ino == open_st.st_ino && path_st.st_dev == open_st.st_dev)
    return;
  fd_ = open_log_file(file_);
}

fs::path RotatingLogSink::backup_name(int index) const { return file_.string() + "." + std::to_string(index); }

void RotatingLogSink::rotate() {
  // Renaming onto the last backup replaces it, which drops the oldest copy.
  for (int i = backup_count_ - 1; i >= 1; --i) ::rename(backup_name(i).c_str(), backup_name(i + 1).c_str());
  // When the file itself cannot be moved, writing on into it loses nothing.
  if (::rename(file_.c_str(), backup_name(1).c_str()) != 0) return;
  fd_ = open_log_file(file_);
}

}  // namespace zavro_agent::utils::rotating_log_sink
