// The one owner of a file descriptor, and the small descriptor helpers built
// on it (a close-on-exec pipe, a write that finishes the whole text).
#pragma once

#include <string_view>

namespace zavro_agent::utils {

// Owns one descriptor and closes it when it goes; move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Both ends of a new pipe, close-on-exec.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};
// The new pipe, or two empty ends with errno set.
Pipe make_pipe();

// Writes the whole text, resuming after interruptions and partial writes.
// Returns 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

}  // namespace zavro_agent::utils
