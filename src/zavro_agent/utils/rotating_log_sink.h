// A size-rotated log file that several processes may append to at once.
//
// Every record is written under an exclusive lock on a companion file
// "<file>.lock", which never rotates. Holding that lock the sink checks
// whether another process has rotated the file away (the path names another
// inode than the open descriptor), rotates when the record would bring the
// file to the size limit, and writes the whole line with one append. So lines
// of different threads and processes never mix, none is lost and a file is
// rotated once, by whichever writer reaches the limit first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::utils::rotating_log_sink {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t DEFAULT_MAX_BYTES = 20971520;
inline constexpr int DEFAULT_BACKUP_COUNT = 3;
inline constexpr mode_t LOG_FILE_MODE = 0640;

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL" (trace counts as DEBUG).
const char* level_name(spdlog::level::level_enum level);

// One line with its newline: "2026-12-17 10:11:12,123 INFO     message", or
// with the logging thread's name before the message.
std::string format_line(const spdlog::details::log_msg& msg, bool with_thread_name);

class RotatingLogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (creates) the file and its lock file; throws std::system_error.
  RotatingLogSink(fs::path file, bool with_thread_name, std::uintmax_t max_bytes = DEFAULT_MAX_BYTES,
                  int backup_count = DEFAULT_BACKUP_COUNT);
  ~RotatingLogSink() override;

  const fs::path& file() const { return file_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}  // every record is written straight to the file

 private:
  void write_record(const std::string& line);
  void reopen_if_rotated_away();
  void rotate();
  fs::path backup_name(int index) const;

  fs::path file_;
  bool with_thread_name_;
  std::uintmax_t max_bytes_;
  int backup_count_;
  UniqueFd fd_;
  UniqueFd lock_fd_;
};

}  // namespace zavro_agent::utils::rotating_log_sink
