// Reading a program's output: the bytes of a pipe, read in large blocks,
// become text (line ends LF, CR LF and CR all read as LF, also when a CR LF
// is split between two reads; UTF-8 with U+FFFD for what is not UTF-8) and
// are collected in a buffer that the output sender empties. A stream keeps
// at most 9,999 lines and 10 MiB per run; everything after is read, counted
// and dropped, so the program never blocks on a full pipe. A buffer that
// passes 256 KiB asks the output sender for a post at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "zavro_agent/actions/execute/execute_program.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/unique_fd.h"
#include "zavro_agent/utils/wake_event.h"

namespace zavro_agent::actions::execute_output {

inline constexpr size_t MAX_LINES = 9999;
inline constexpr const char* LINE_LIMIT_NOTICE = "Limit of 10000 lines reached. Stop collecting more lines";
// What one stream of a run sends at most: room for the 9,999 lines of
// ordinary width (1 KiB each) that the line limit allows, so it only cuts
// output of very long lines or without line ends.
inline constexpr size_t MAX_OUTPUT_BYTES = 10 * 1024 * 1024;
inline constexpr const char* BYTE_LIMIT_NOTICE = "Limit of 10485760 bytes reached. Stop collecting more output";
// Buffered output that is posted at once rather than at the next 5-second
// post: four pipe-fulls. It keeps each post and the child's buffers small,
// and a stream that reaches the byte limit takes at most 40 such posts.
inline constexpr size_t FLUSH_BYTES = 256 * 1024;
inline constexpr size_t READ_BLOCK_BYTES = 128 * 1024;

// Turns the bytes of one stream into the text that is collected, within the
// line and byte limits; once a limit is reached it only counts line ends.
class OutputCollector {
 public:
  explicit OutputCollector(size_t max_lines = MAX_LINES, size_t max_bytes = MAX_OUTPUT_BYTES)
      : max_lines_(max_lines), max_bytes_(max_bytes) {}
  // Appends to out the text that bytes add. A UTF-8 character split between
  // two reads is held back until its end arrives.
  void feed(std::string_view bytes, std::string& out);
  // At the end of the stream: what was held back.
  void finish(std::string& out);

  size_t line_ends() const { return line_ends_; }
  bool limited() const { return limited_; }

 private:
  void collect(std::string_view valid, std::string& out);
  void limit(const char* notice, std::string& out);
  void flush_pending(std::string& out, bool at_end);

  size_t max_lines_;
  size_t max_bytes_;
  size_t line_ends_ = 0;     // all line ends seen, the dropped ones included
  size_t bytes_out_ = 0;     // text collected
  bool limited_ = false;
  bool skip_lf_ = false;     // the last byte fed was a CR: an LF right after belongs to it
  std::string pending_;      // normalised bytes not yet validated (a split UTF-8 character)
};

// Output collected for the next status record. Appending past the flush
// threshold sets the flush event (the output sender's wake-up).
class OutputBuffer {
 public:
  explicit OutputBuffer(std::shared_ptr<utils::WakeEvent> flush_event = nullptr, size_t flush_bytes = FLUSH_BYTES)
      : flush_event_(std::move(flush_event)), flush_bytes_(flush_bytes) {}
  void append(std::string_view text);
  // Everything collected since the last call; nothing when that is empty or
  // white space only.
  std::optional<std::string> take_all();
  size_t size();

 private:
  std::shared_ptr<utils::WakeEvent> flush_event_;
  size_t flush_bytes_;
  std::mutex mutex_;
  std::string text_;
};

// A thread that reads a pipe to its end into a buffer. It can be stopped
// while the pipe is still open (a descendant of the program may hold it);
// the pipe is closed when the reader is destroyed.
class OutputReader {
 public:
  OutputReader(std::string thread_name, utils::UniqueFd fd, std::shared_ptr<OutputBuffer> buffer);
  ~OutputReader();  // stops and joins
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // Waits through the clock at most limit for the end of the pipe; true when reached.
  bool wait_done(utils::Seconds limit) const { return done_.wait(limit); }
  // Ends the thread (at once when it is still waiting for data) and joins it.
  void stop();

 private:
  void run(const std::string& thread_name);

  utils::UniqueFd fd_;
  std::shared_ptr<OutputBuffer> buffer_;
  utils::WakeEvent stop_;
  utils::WakeEvent done_;
  std::thread thread_;
};

}  // namespace zavro_agent::actions::execute_output
