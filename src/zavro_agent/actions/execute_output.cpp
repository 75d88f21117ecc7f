#include "zavro_agent/actions/execute_output.h"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zavro_agent/actions/execute_command_line.h"
#include "zavro_agent/utils/thread_name.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::actions::execute_output {

namespace {

constexpr size_t kReadBlock = 64 * 1024;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace


// ---- LineSplitter ----

void LineSplitter::emit_pieces(const Emit& emit) {
  while (pending_.size() > max_line_bytes_) {
    size_t cut = max_line_bytes_;
    while (cut > 0 && cut + 3 > max_line_bytes_ && is_continuation(pending_[cut])) --cut;
    if (cut == 0 || is_continuation(pending_[cut])) cut = max_line_bytes_;
    emit(std::string_view(pending_).substr(0, cut), false);
    pending_.erase(0, cut);
  }
}

void LineSplitter::feed(std::string_view bytes, const Emit& emit) {
  size_t i = 0;
  if (skip_lf_ && !bytes.empty()) {
    skip_lf_ = false;
    if (bytes[0] == '\n') i = 1;
  }
  while (i < bytes.size()) {
    size_t end = i;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
    const std::string_view text = bytes.substr(i, end - i);
    if (end == bytes.size()) {
      pending_.append(text);
      emit_pieces(emit);
      return;
    }
    if (pending_.empty() && text.size() <= max_line_bytes_) {
      emit(text, true);
    } else {
      pending_.append(text);
      emit_pieces(emit);
      emit(pending_, true);
      pending_.clear();
    }
    if (bytes[end] == '\r') {
      if (end + 1 == bytes.size())
        skip_lf_ = true;
      else if (bytes[end + 1] == '\n')
        ++end;
    }
    i = end + 1;
  }
}

void LineSplitter::finish(const Emit& emit) {
  if (pending_.empty()) return;
  emit_pieces(emit);
  emit(pending_, false);
  pending_.clear();
}

// ---- LineQueue ----

void LineQueue::push(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::optional<std::string> LineQueue::take_all() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    lines.swap(lines_);
  }
  std::string text;
  for (const std::string& line : lines) text += line;
  if (execute_command_line::is_white_space(text)) return std::nullopt;
  return text;
}

// ---- OutputReader ----

OutputReader::OutputReader(std::string thread_name, execute_program::UniqueFd fd, std::shared_ptr<LineQueue> queue)
    : fd_(std::move(fd)), queue_(std::move(queue)) {
  thread_ = std::thread([this, name = std::move(thread_name)] { run(name); });
}

OutputReader::~OutputReader() { stop(); }

void OutputReader::stop() {
  stop_.set();
  if (thread_.joinable()) thread_.join();
}

void OutputReader::run(const std::string& thread_name) {
  utils::set_current_thread_name(thread_name);
  std::string block(kReadBlock, '\0');
  LineSplitter splitter;
  const LineSplitter::Emit emit = [this](std::string_view line, bool line_end) {
    ++lines_read_;
    if (lines_read_ <= MAX_LINES) {
      std::string text = utils::utf8::to_valid_utf8(line);
      if (line_end) text.push_back('\n');
      queue_->push(std::move(text));
    } else if (lines_read_ == MAX_LINES + 1) {
      queue_->push(LINE_LIMIT_NOTICE);
      spdlog::info(LINE_LIMIT_NOTICE);
    }
  };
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
      splitter.feed(std::string_view(block.data(), static_cast<size_t>(n)), emit);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      spdlog::error("{}: read failed: {}", thread_name, std::strerror(errno));
      break;
    }
  }
  splitter.finish(emit);
  spdlog::debug("{}: {} lines read{}", thread_name, lines_read_, stopped ? ", stopped before the end of the pipe" : "");
  done_.set();
}

}  // namespace zavro_agent::actions::execute_output
