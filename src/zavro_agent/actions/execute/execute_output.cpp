#include "zavro_agent/actions/execute/execute_output.h"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zavro_agent/actions/execute/execute_command_line.h"
#include "zavro_agent/utils/thread_name.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::actions::execute_output {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the sequence that a lead byte starts; 0 for any other byte.
size_t lead_length(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Where an unfinished UTF-8 character at the end of text begins (text.size() when none).
size_t unfinished_tail(std::string_view text) {
  const size_t n = text.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if (is_continuation(c)) continue;
    const size_t length = lead_length(c);
    return length > back ? n - back : n;
  }
  return n;
}

// Line ends in text, counted with memchr.
size_t count_line_ends(std::string_view text) {
  size_t count = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
    ++count;
    ++p;
  }
  return count;
}

}  // namespace

// ---- OutputCollector ----

void OutputCollector::limit(const char* notice, std::string& out) {
  out += notice;
  limited_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  spdlog::info(notice);
}

void OutputCollector::collect(std::string_view valid, std::string& out) {
  if (limited_) return;
  if (bytes_out_ + valid.size() > max_bytes_) {
    // Up to the limit, cut between two characters.
    size_t cut = max_bytes_ - bytes_out_;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(valid[cut]))) --cut;
    out.append(valid.substr(0, cut));
    bytes_out_ += cut;
    limit(BYTE_LIMIT_NOTICE, out);
    return;
  }
  out.append(valid);
  bytes_out_ += valid.size();
}

void OutputCollector::flush_pending(std::string& out, bool at_end) {
  const size_t cut = at_end ? pending_.size() : unfinished_tail(pending_);
  if (cut == 0) return;
  const std::string_view head = std::string_view(pending_).substr(0, cut);
  if (utils::utf8::is_valid_utf8(head))
    collect(head, out);
  else
    collect(utils::utf8::to_valid_utf8(head), out);
  if (!limited_) pending_.erase(0, cut);
}

void OutputCollector::feed(std::string_view bytes, std::string& out) {
  size_t i = 0;
  if (skip_lf_ && !bytes.empty()) {
    skip_lf_ = false;
    if (bytes[0] == '\n') i = 1;
  }
  size_t next_lf = 0;
  bool lf_found = false;
  while (i < bytes.size() && !limited_) {
    if (line_ends_ >= max_lines_) {
      // A line after the last one kept: the notice stands for it and everything after.
      flush_pending(out, true);
      if (!limited_) limit(LINE_LIMIT_NOTICE, out);
      break;
    }
    if (!lf_found || next_lf < i) {
      const void* lf = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
      next_lf = lf ? static_cast<size_t>(static_cast<const char*>(lf) - bytes.data()) : bytes.size();
      lf_found = true;
    }
    const void* cr = std::memchr(bytes.data() + i, '\r', next_lf - i);
    const size_t end = cr ? static_cast<size_t>(static_cast<const char*>(cr) - bytes.data()) : next_lf;
    pending_.append(bytes.substr(i, end - i));
    i = end;
    if (end == bytes.size()) break;
    pending_.push_back('\n');
    ++line_ends_;
    ++i;
    if (bytes[end] == '\r') {
      if (i == bytes.size())
        skip_lf_ = true;
      else if (bytes[i] == '\n')
        ++i;
    }
    if (pending_.size() >= READ_BLOCK_BYTES) flush_pending(out, false);
  }
  if (limited_) {
    line_ends_ += count_line_ends(bytes.substr(i));
    return;
  }
  flush_pending(out, false);
}

void OutputCollector::finish(std::string& out) {
  if (!limited_ && !pending_.empty()) {
    if (line_ends_ >= max_lines_)
      limit(LINE_LIMIT_NOTICE, out);
    else
      flush_pending(out, true);
  }
  pending_.clear();
}

// ---- OutputBuffer ----

void OutputBuffer::append(std::string_view text) {
  if (text.empty()) return;
  bool flush = false;
  {
    std::lock_guard lock(mutex_);
    text_.append(text);
    flush = text_.size() >= flush_bytes_;
  }
  if (flush && flush_event_) flush_event_->set();
}

std::optional<std::string> OutputBuffer::take_all() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text.swap(text_);
  }
  if (execute_command_line::is_white_space(text)) return std::nullopt;
  return text;
}

size_t OutputBuffer::size() {
  std::lock_guard lock(mutex_);
  return text_.size();
}

// ---- OutputReader ----

OutputReader::OutputReader(std::string thread_name, utils::UniqueFd fd, std::shared_ptr<OutputBuffer> buffer)
    : fd_(std::move(fd)), buffer_(std::move(buffer)) {
  thread_ = std::thread([this, name = std::move(thread_name)] { run(name); });
}

OutputReader::~OutputReader() { stop(); }

void OutputReader::stop() {
  stop_.set();
  if (thread_.joinable()) thread_.join();
}

void OutputReader::run(const std::string& thread_name) {
  utils::set_current_thread_name(thread_name);
  std::string block(READ_BLOCK_BYTES, '\0');
  std::string text;
  OutputCollector collector;
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  bool stopped = false;
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      spdlog::error("{}: poll failed: {}", thread_name, std::strerror(errno));
      break;
    }
    if (fds[1].revents) {
      stopped = true;
      break;
    }
    const ssize_t n = ::read(fd_.get(), block.data(), block.size());
    if (n > 0) {
      collector.feed(std::string_view(block.data(), static_cast<size_t>(n)), text);
      buffer_->append(text);
      text.clear();
    } else if (n == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      spdlog::error("{}: read failed: {}", thread_name, std::strerror(errno));
      break;
    }
  }
  collector.finish(text);
  buffer_->append(text);
  spdlog::debug("{}: {} lines read{}", thread_name, collector.line_ends(),
                stopped ? ", stopped before the end of the pipe" : "");
  done_.set();
}

}  // namespace zavro_agent::actions::execute_output
