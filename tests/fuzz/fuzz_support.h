// Shared by the fuzz targets: quiet logging, and a scratch directory that
// lives as long as the fuzzing process.
#pragma once

#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zavro_fuzz {

// Logs and messages on standard output would drown the fuzzer's own report.
inline void quiet() {
  spdlog::set_level(spdlog::level::off);
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

// A new directory below $TMPDIR (or /tmp), removed again when the process ends normally.
inline const std::filesystem::path& scratch_directory() {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zavro-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_directory(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// Stops the run with a message that libFuzzer records as a crash.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

}  // namespace zavro_fuzz
