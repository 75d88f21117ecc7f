// Reading a program's output: the bytes of a pipe become lines (line ends LF,
// CR LF and CR all read as LF, also when a CR LF is split between two reads),
// each decoded as UTF-8 with U+FFFD for what is not UTF-8, and collected in a
// queue that the output sender empties. A stream keeps at most 9,999 lines
// per run; everything after is read and dropped, so the program never blocks
// on a full pipe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zavro_agent/actions/execute_program.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/wake_event.h"

namespace zavro_agent::actions::execute_output {

inline constexpr size_t MAX_LINES = 9999;
inline constexpr const char* LINE_LIMIT_NOTICE = "Limit of 10000 lines reached. Stop collecting more lines";
// A longer line is cut into pieces of at most this many bytes (the last piece
// carries the line end), so output without line ends cannot exhaust memory.
inline constexpr size_t MAX_LINE_BYTES = 64 * 1024;

// Cuts a byte stream into lines and hands each one on as raw bytes without
// its line end, saying whether it had one: a piece of an over-long line and a
// last line without a line end have none. Pieces are cut between UTF-8
// characters where the bytes allow it.
class LineSplitter {
 public:
  using Emit = std::function<void(std::string_view line, bool line_end)>;
  explicit LineSplitter(size_t max_line_bytes = MAX_LINE_BYTES) : max_line_bytes_(max_line_bytes) {}
  void feed(std::string_view bytes, const Emit& emit);
  // Delivers the last line when it has no line end.
  void finish(const Emit& emit);

 private:
  void emit_pieces(const Emit& emit);

  size_t max_line_bytes_;
  std::string pending_;
  bool skip_lf_ = false;  // the last byte fed was a CR: an LF right after belongs to it
};

// Lines collected for the next status record.
class LineQueue {
 public:
  void push(std::string line);
  // Everything collected since the last call, joined in order; nothing when
  // that is empty or white space only.
  std::optional<std::string> take_all();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A thread that reads a pipe to its end into a queue, reading large blocks.
// It can be stopped while the pipe is still open (a descendant of the program
// may hold it); the pipe is closed when the reader is destroyed.
class OutputReader {
 public:
  OutputReader(std::string thread_name, execute_program::UniqueFd fd, std::shared_ptr<LineQueue> queue);
  ~OutputReader();  // stops and joins
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // Waits through the clock at most limit for the end of the pipe; true when reached.
  bool wait_done(utils::Seconds limit) const { return done_.wait(limit); }
  // Ends the thread (at once when it is still waiting for data) and joins it.
  void stop();

 private:
  void run(const std::string& thread_name);

  execute_program::UniqueFd fd_;
  std::shared_ptr<LineQueue> queue_;
  size_t lines_read_ = 0;
  utils::WakeEvent stop_;
  utils::WakeEvent done_;
  std::thread thread_;
};

}  // namespace zavro_agent::actions::execute_output
